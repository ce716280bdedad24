# The window: Qt 6 Widgets over the models of UIModels. The widgets, the compiled translations and
# the icons form one static library; its tests run offscreen (no display needed).
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg Test LinguistTools)

add_library(HarrowmetWidgets STATIC ${widgetSources})
set_target_properties(HarrowmetWidgets PROPERTIES AUTOMOC ON)
target_include_directories(HarrowmetWidgets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(HarrowmetWidgets PUBLIC UIModels Qt6::Widgets Qt6::Svg)
# Our own Signal::emit and variables named signals meet Qt's keyword macros otherwise.
target_compile_definitions(HarrowmetWidgets PUBLIC QT_NO_KEYWORDS)

# Translations: id-based .ts files, one pair per screen family (<family>_en.ts, <family>_zh_CN.ts),
# compiled by lrelease into one .qm per language in the resources.
set(qmFiles)
foreach(language IN ITEMS en zh_CN)
  file(GLOB tsFiles CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Resources/translations/*_${language}.ts)
  set(qm ${CMAKE_CURRENT_BINARY_DIR}/i18n/harrowmet_${language}.qm)
  add_custom_command(OUTPUT ${qm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/i18n
    COMMAND Qt6::lrelease -idbased -silent ${tsFiles} -qm ${qm}
    DEPENDS ${tsFiles} VERBATIM)
  list(APPEND qmFiles ${qm})
endforeach()
qt_add_resources(HarrowmetWidgets translations PREFIX /i18n BASE ${CMAKE_CURRENT_BINARY_DIR}/i18n FILES ${qmFiles})
file(GLOB iconFiles CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Resources/icons/*.svg)
qt_add_resources(HarrowmetWidgets icons PREFIX /icons BASE ${CMAKE_CURRENT_SOURCE_DIR}/Resources/icons FILES ${iconFiles})

# Widget tests: QTest under the offscreen platform.
file(GLOB_RECURSE widgetTests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Widgets/*.cpp)
add_executable(WidgetTests ${widgetTests})
harrowmet_test_headers(WidgetTests)
set_target_properties(WidgetTests PROPERTIES AUTOMOC ON)
target_include_directories(WidgetTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
target_compile_definitions(WidgetTests PRIVATE HARROWMET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(WidgetTests PRIVATE HarrowmetWidgets Qt6::Test GTest::gmock GTest::gtest)
gtest_discover_tests(WidgetTests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The gallery: every screen from fixtures, saved as PNG files (scripts/gallery).
file(GLOB gallerySources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tools/Gallery/*.cpp)
add_executable(harrowmet-gallery ${gallerySources})
# Each page of the gallery registers itself from a file-level value of the same name: one file a compiler run.
set_target_properties(harrowmet-gallery PROPERTIES AUTOMOC ON UNITY_BUILD OFF)
target_link_libraries(harrowmet-gallery PRIVATE HarrowmetWidgets)

# The desktop entry and the icons.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Resources/harrowmet.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Resources/icons/harrowmet.svg
        DESTINATION share/icons/hicolor/scalable/apps)

# The gallery draws every screen without failing; the program without a display points to --headless.
add_test(NAME Gallery COMMAND harrowmet-gallery ${CMAKE_CURRENT_BINARY_DIR}/gallery)
set_tests_properties(Gallery PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
add_test(NAME GalleryArguments COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Gallery/arguments.sh
  $<TARGET_FILE:harrowmet-gallery> ${PROJECT_SOURCE_DIR}/scripts/gallery)
set_tests_properties(GalleryArguments PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 60)
add_test(NAME ApplicationWithoutDisplay
  COMMAND sh -c "out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \"$0\" 2>&1); code=$?; echo \"$out\"; [ $code -eq 2 ] && [ $(printf '%s\\n' \"$out\" | wc -l) -eq 1 ] && printf '%s' \"$out\" | grep -q -- --headless"
          $<TARGET_FILE:harrowmet>)

# The window and the tray on a real X server with a window manager and a tray host (skips without them).
add_test(NAME TrayAndWindow COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Desktop/tray-and-window.sh $<TARGET_FILE:harrowmet>)
set_tests_properties(TrayAndWindow PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/Tests/Desktop/desktop.lsan.supp")
