#pragma once

class QLineEdit;

namespace harrowmet {

/// The width a line edit needs to show its whole placeholder, frame and margins included.
int placeholderWidth(const QLineEdit* field);

/// Makes the field at least as wide as its placeholder, so a sheet grows to the texts of every
/// language instead of cutting them.
void fitPlaceholder(QLineEdit* field);

}  // namespace harrowmet
