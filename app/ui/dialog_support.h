#pragma once

#include <QCoroTask>
#include <QString>

class QBoxLayout;
class QCheckBox;
class QDialog;
class QLineEdit;
class QPushButton;
class QWidget;

namespace qor {

// Opens the dialog window-modal with open() and completes with its result
// code when it closes. No nested event loop runs meanwhile.
QCoro::Task<int> openAndWait(QDialog* dialog);

// A caption above a text field, added to the layout; the field is named
// `name` so that tests and screenshots can find it.
QLineEdit* addLabelledField(QBoxLayout* layout, const QString& caption, const QString& text,
                            const QString& name);

// A check box with a smaller second line under its text.
QCheckBox* addCheckWithNote(QBoxLayout* layout, const QString& text, const QString& note, bool checked,
                            const QString& name);

// Which button of a row Return presses.
enum class ReturnPresses { Emphasised, Plain };

// A row of buttons at the bottom right: a plain one and an emphasised one.
// Return presses the emphasised one in a form (save, sign in); a question
// whose emphasised answer ends something passes Plain, so that a stray
// Return keeps things as they are.
void addButtonRow(QBoxLayout* layout, QPushButton* plain, QPushButton* emphasised,
                  ReturnPresses returnPresses = ReturnPresses::Emphasised);

// The fixed-width column that a dialog's fields stand in.
QWidget* dialogColumn(QDialog* dialog, int width, QBoxLayout** contentLayout);

} // namespace qor
