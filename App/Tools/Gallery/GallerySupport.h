#pragma once

// The gallery's shared pieces. Each screen family has its own source file in this folder that
// registers one function drawing all of its screens and states:
//
//     namespace { bool draw(const QString& folder) { ... return ok; } }
//     static const bool registered = harrowmet::gallery::add("editors", draw);
//
// The functions run in the order of their names, once per language.

#include <QString>
#include <QWidget>

#include <functional>

namespace harrowmet::gallery {

using Page = std::function<bool(const QString& folder)>;

/// Registers `draw` under `name`; returns true so it can initialise a static.
bool add(const char* name, Page draw);

/// Shows `widget`, lets it lay itself out and saves it as <folder>/<name>.png.
bool save(QWidget& widget, const QString& folder, const QString& name);

}  // namespace harrowmet::gallery
