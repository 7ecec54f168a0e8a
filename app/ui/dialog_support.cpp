#include "ui/dialog_support.h"

#include "ui/theme.h"

#include <QCheckBox>
#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace qor {

QCoro::Task<int> openAndWait(QDialog* dialog) {
    // open() returns at once, so the event loop keeps running while the coroutine waits; the
    // dialog has to stay alive until it has finished.
    dialog->open();
    const int code = co_await qCoro(dialog, &QDialog::finished);
    co_return code;
}

QLineEdit* addLabelledField(QBoxLayout* layout, const QString& caption, const QString& text,
                            const QString& name) {
    auto* label = new QLabel(caption);
    label->setObjectName(name + QStringLiteral("Label"));
    auto* field = new QLineEdit(text);
    field->setObjectName(name);
    // An "&" shortcut in the caption moves the focus to the field.
    label->setBuddy(field);
    layout->addWidget(label);
    layout->addWidget(field);
    layout->addSpacing(6);
    return field;
}

QCheckBox* addCheckWithNote(QBoxLayout* layout, const QString& text, const QString& note, bool checked,
                            const QString& name) {
    auto* box = new QCheckBox(text);
    box->setObjectName(name);
    box->setChecked(checked);
    auto* noteLabel = new QLabel(note);
    noteLabel->setObjectName(name + QStringLiteral("Note"));
    noteLabel->setWordWrap(true);
    mute(noteLabel);
    QFont small = noteLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    noteLabel->setFont(small);
    // The second line starts under the text, not under the box.
    const int indent = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                       box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    noteLabel->setContentsMargins(indent, 0, 0, 0);
    layout->addWidget(box);
    layout->addWidget(noteLabel);
    layout->addSpacing(6);
    return box;
}

void addButtonRow(QBoxLayout* layout, QPushButton* plain, QPushButton* emphasised,
                  ReturnPresses returnPresses) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (returnPresses == ReturnPresses::Plain) {
        // The emphasised button keeps Return only while it has the focus.
        plain->setDefault(true);
    } else {
        plain->setAutoDefault(false);
        emphasised->setDefault(true);
    }
    emphasise(emphasised);
    row->addWidget(plain);
    row->addWidget(emphasised);
    layout->addSpacing(8);
    layout->addLayout(row);
    if (returnPresses == ReturnPresses::Plain) {
        plain->setFocus();
    }
}

QWidget* dialogColumn(QDialog* dialog, int width, QBoxLayout** contentLayout) {
    auto* outer = new QVBoxLayout(dialog);
    // The dialog follows its content's size and cannot be resized by hand; with the column's width
    // fixed, wrapped text changes only the height.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* column = new QWidget;
    column->setFixedWidth(width);
    auto* inner = new QVBoxLayout(column);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(4);
    outer->addWidget(column);
    *contentLayout = inner;
    return column;
}

} // namespace qor
