#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace qortest {

// Finds the one visible button with this text under `root`; fails the test
// when there is none or more than one.
inline QAbstractButton* button(QWidget* root, const QString& text) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        if (b->text() == text && b->isVisibleTo(root)) {
            EXPECT_EQ(found, nullptr) << "two buttons read " << text.toStdString();
            found = b;
        }
    }
    EXPECT_NE(found, nullptr) << "no button reads " << text.toStdString();
    return found;
}

template <typename T = QWidget>
T* child(QWidget* root, const QString& name) {
    T* w = root->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << "no widget named " << name.toStdString();
    return w;
}

// The dialog of this type that is open now, or nullptr.
template <typename D>
D* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<D*>(w); d && d->isVisible()) {
            return d;
        }
    }
    return nullptr;
}

// Types text key by key; QTest's own keyClicks knows only ASCII.
inline void typeKeys(QWidget* target, const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(target, c.toLatin1());
        } else {
            QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

// Replaces a field's text the way a user does: select all, then type.
inline void typeInto(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    typeKeys(field, text);
}

inline void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
}

} // namespace qortest
