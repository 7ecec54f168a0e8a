#include "ui/firm_table.h"

#include "core/async.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QListView>
#include <QScrollBar>
#include <QStylePainter>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qor {

namespace {

constexpr int kColumnGap = 16;
constexpr int kPopupWidth = 435;
constexpr int kLowerBarHeight = 18;
constexpr int kNarrowTableWidth = 1320;
constexpr int kLastSyncWidth = 145;
// Rows beyond those in sight that hold their controls.
constexpr int kControlMargin = 40;

// A closed selector shows its text cut with an ellipsis instead of clipped.
class ElidingComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // Only the text in the local style option is shortened. The items keep their full labels,
    // which _updateRow compares with the wanted choices.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect textRect =
            style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, textRect.width());
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }

    void showPopup() override {
        // The list and its popup frame are made when first opened: made
        // with every row, they would be most of a row's widgets.
        if (!_listMade) {
            auto* list = new QListView(this);
            list->setTextElideMode(Qt::ElideRight);
            list->setUniformItemSizes(true);
            setView(list);
            _listMade = true;
        }
        view()->setFixedWidth(kPopupWidth);
        QComboBox::showPopup();
    }

private:
    bool _listMade = false;
};

// The cell widget around a check box or a selector: it places its one
// control itself, centred or filling it within margins, because a layout
// per cell (with its item) is a good part of what a row holds.
class CellHolder : public QWidget {
public:
    CellHolder(QWidget* parent, QMargins margins, bool centred)
        : QWidget(parent), _margins(margins), _centred(centred) {}

    void hold(QWidget* control) {
        _control = control;
        _place();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        _place();
    }

private:
    void _place() {
        if (!_control) {
            return;
        }
        // As a box layout places it: its own size where it is centred or
        // cannot grow, the room elsewhere, and centred in the room.
        const QRect room = rect().marginsRemoved(_margins);
        const QSize hint = _control->sizeHint();
        const QSizePolicy policy = _control->sizePolicy();
        QSize size = room.size();
        if (_centred || !(policy.horizontalPolicy() & QSizePolicy::GrowFlag)) {
            size.setWidth(std::min(size.width(), hint.width()));
        }
        if (_centred || !(policy.verticalPolicy() & QSizePolicy::GrowFlag)) {
            size.setHeight(std::min(size.height(), hint.height()));
        }
        _control->setGeometry(room.x() + (room.width() - size.width()) / 2,
                              room.y() + (room.height() - size.height()) / 2, size.width(), size.height());
    }

    QMargins _margins;
    bool _centred;
    QWidget* _control = nullptr;
};

// A check box centred in its cell; the cell's highlight shows through.
QCheckBox* centredCheckBox(QTableWidget* table, int row, int column) {
    // Made as children from the start: a widget made without a parent is a
    // window until placed, and keeps a window's extra data for good.
    auto* holder = new CellHolder(table->viewport(), QMargins(), true);
    auto* box = new QCheckBox(holder);
    holder->hold(box);
    table->setCellWidget(row, column, holder);
    return box;
}

// The box sits inside the holder that centredCheckBox put in the cell, so it has to be searched
// for as a child. The result is null when the cell has no widget.
QCheckBox* checkBoxAt(QTableWidget* table, int row, int column) {
    QWidget* holder = table->cellWidget(row, column);
    return holder ? holder->findChild<QCheckBox*>() : nullptr;
}

void setChecked(QCheckBox* box, bool checked, bool enabled) {
    // Keeps toggled from being emitted while a row is drawn, so that drawing can't be taken for a
    // change by the user.
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
    box->setEnabled(enabled);
}

} // namespace

// Numbers are trimmed here and in localFirmChoices, so stray spaces around a stored number can't
// make a firm's own number look like another's. Null entries are skipped.
QSet<QString> localFirmNumbersInUse(const QList<SyncFirmPtr>& firms) {
    QSet<QString> numbers;
    for (const SyncFirmPtr& firm : firms) {
        if (firm) {
            numbers.insert(firm->localFirm.trimmed());
        }
    }
    return numbers;
}

QList<LocalFirmChoice> localFirmChoices(const SyncFirm& firm, const QSet<QString>& numbersInUse,
                                        const LocalFirmCatalog& catalog) {
    const QString own = firm.localFirm.trimmed();
    QList<LocalFirmChoice> choices{{QStringLiteral("Nije uparena"), QString()}};
    if (!own.isEmpty() && !catalog.contains(own)) {
        choices.append({own + QStringLiteral(" - nije u FIRME.INI"), own});
    }
    for (const auto& [key, name] : catalog) {
        // Another number than its own is in use only by other firms.
        if (key == own || !numbersInUse.contains(key)) {
            choices.append({key + QStringLiteral(" - ") + name, key});
        }
    }
    return choices;
}

QList<LocalFirmChoice> localFirmChoices(const SyncFirm& firm, const QList<SyncFirmPtr>& firms,
                                        const LocalFirmCatalog& catalog) {
    return localFirmChoices(firm, localFirmNumbersInUse(firms), catalog);
}

void syncHorizontalControllers(SyncHomePage& page, QScrollBar* source, QScrollBar* target) {
    if (!source || !target) {
        return;
    }
    page._followScrollPosition([source, target] {
        // The upper bound is kept at zero or more because std::clamp needs bounds in order. A
        // source at 300 with a target that ends at 250 gives 250.
        const int value = std::clamp(source->value(), 0, std::max(0, target->maximum()));
        if (target->value() != value) {
            target->setValue(value);
        }
    });
}

FirmTable::FirmTable(SyncHomePage* page, QWidget* parent) : QWidget(parent), _page(page) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _table = new QTableWidget(0, ColumnCount);
    _table->setObjectName(QStringLiteral("firmTable"));
    _table->setHorizontalHeaderLabels(
        {QStringLiteral("Aktivan"), QStringLiteral("Server_ID"), QStringLiteral("Lokal_ID"),
         QStringLiteral("Naziv firme"), QStringLiteral("PIB"), QStringLiteral("eOtp"), QStringLiteral("eRač"),
         QStringLiteral("Fisk"), QStringLiteral("Status"), QStringLiteral("Zadnji sync")});
    _table->verticalHeader()->hide();
    _table->verticalHeader()->setDefaultSectionSize(36);
    _table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _table->horizontalHeader()->setStretchLastSection(false);
    _table->horizontalHeader()->setSectionsClickable(false);
    _table->horizontalHeader()->setHighlightSections(false);
    _table->setSelectionMode(QAbstractItemView::NoSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setFocusPolicy(Qt::NoFocus);
    _table->setTextElideMode(Qt::ElideRight);
    _table->setWordWrap(false);
    _table->setShowGrid(false);
    _table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    _table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The lower bar stands in for the table's own horizontal bar, which
    // stays as the table's position but is not drawn.
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _table->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(_table, 1);

    _lower = new QScrollBar(Qt::Horizontal);
    _lower->setObjectName(QStringLiteral("lowerScrollBar"));
    _lower->setFixedHeight(kLowerBarHeight);
    layout->addWidget(_lower);

    QScrollBar* inner = _table->horizontalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, _lower, [this, inner](int min, int max) {
        _lower->setRange(min, max);
        _lower->setPageStep(inner->pageStep());
        _lower->setSingleStep(inner->singleStep());
    });
    connect(inner, &QScrollBar::valueChanged, this, [this, inner] {
        if (_page) {
            syncHorizontalControllers(*_page, inner, _lower);
        }
    });
    connect(_lower, &QScrollBar::valueChanged, this, [this, inner] {
        if (_page) {
            syncHorizontalControllers(*_page, _lower, inner);
        }
    });
    connect(_table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _placeControls(); });
    connect(_table, &QTableWidget::cellClicked, this, [this](int row, int) {
        if (_page && row >= 0 && row < _rowFirms.size()) {
            _page->_toggleFirmSelection(_rowFirms[row]->firmId);
        }
    });

    for (const auto& [column, width] :
         {std::pair{LocalId, 145}, {Name, 270}, {Pib, 92}, {Status, 190}, {LastSync, 145}}) {
        _table->setColumnWidth(column, width + kColumnGap);
    }
    _fitColumns();
}

// For example, 1000 gives 1320, while 1400 gives 1440 and so leaves 40 pixels to scroll.
int FirmTable::contentWidth(int available) {
    return available <= kNarrowTableWidth ? kNarrowTableWidth : available + 40;
}

void FirmTable::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _applyWidthRule();
    _placeControls();
}

void FirmTable::_applyWidthRule() {
    // The last column takes what the rule leaves, never less than its own.
    int others = 0;
    for (int column = 0; column < LastSync; ++column) {
        others += _table->columnWidth(column);
    }
    // With a viewport of 1000 the rule gives 1320. If the other columns take 1100, the last one
    // gets 220; if they take 1250, the 70 left is below the minimum and it gets 145 + 16 = 161.
    const int width = contentWidth(_table->viewport()->width());
    _table->setColumnWidth(LastSync, std::max(kLastSyncWidth + kColumnGap, width - others));
}

void FirmTable::_checkChoices() {
    // Compared, not rebuilt: a redraw with nothing new costs a pass over
    // the firms and none over the catalog (the same shared map).
    const PageView page = _page->view();
    const QList<SyncFirmPtr>& firms = page.firms();
    bool same = _choicesFirms.size() == firms.size() && _choicesCatalog == page.localFirmCatalog();
    for (qsizetype i = 0; same && i < firms.size(); ++i) {
        // The local number is compared as well as the pointer, because a firm can be paired anew
        // while its object stays the same. The stored pointer serves as an identity and is not
        // dereferenced.
        same = _choicesFirms[i].first == firms[i].get() &&
               (firms[i] ? firms[i]->localFirm : QString()) == _choicesFirms[i].second;
    }
    if (same) {
        return;
    }
    _choicesFirms.clear();
    for (const SyncFirmPtr& firm : firms) {
        _choicesFirms.append({firm.get(), firm ? firm->localFirm : QString()});
    }
    _choicesCatalog = page.localFirmCatalog();
    _choicesNumbersInUse = localFirmNumbersInUse(firms);
    _choices.clear();
    // The number is part of every RowState, so raising it makes each row differ from what was
    // drawn and has its selector checked again.
    ++_choicesGeneration;
}

// Entries are worked out on first request and kept under the firm's address, so _checkChoices must
// have run first to drop those of an older list. The returned reference points into the hash, and
// a later call that inserts another firm may invalidate it; use it before asking for the next one.
const QList<LocalFirmChoice>& FirmTable::_choicesOf(const SyncFirm& firm) {
    auto it = _choices.find(&firm);
    if (it == _choices.end()) {
        const PageView page = _page->view();
        it = _choices.insert(&firm, localFirmChoices(firm, _choicesNumbersInUse, page.localFirmCatalog()));
    }
    return *it;
}

void FirmTable::refresh() {
    if (!_page) {
        return;
    }
    QList<SyncFirmPtr> shown;
    const PageView page = _page->view();
    for (const SyncFirmPtr& firm : page.firms()) {
        if (firm && (!page.showOnlyActive() || firm->active)) {
            shown.append(firm);
        }
    }
    _checkChoices();
    const bool rebuilt = shown != _rowFirms;
    if (rebuilt) {
        _rebuildRows(shown);
    }
    for (int row = 0; row < _rowFirms.size(); ++row) {
        RowState state = _stateOf(*_rowFirms[row]);
        if (_shown[row] != state) {
            _updateRow(row, _rowFirms[row]);
            _shown[row] = std::move(state);
        }
    }
    if (rebuilt) {
        _fitColumns();
    }
    _placeControls();
}

void FirmTable::refreshFirm(const SyncFirm* firm) {
    if (!_page || !firm) {
        return;
    }
    const bool wanted = !_page->view().showOnlyActive() || firm->active;
    const auto at = _rowOf.constFind(firm);
    if ((at == _rowOf.cend()) == wanted) {
        // The row comes or goes: the table is laid out again.
        refresh();
        return;
    }
    if (at == _rowOf.cend()) {
        return;
    }
    const int row = *at;
    RowState state = _stateOf(*firm);
    if (_shown[row] && _shown[row]->localFirm != state.localFirm) {
        // A new local number changes the other firms' selectors too.
        refresh();
        return;
    }
    if (_shown[row] != state) {
        _updateRow(row, _rowFirms[row]);
        _shown[row] = std::move(state);
    }
}

void FirmTable::_rebuildRows(const QList<SyncFirmPtr>& firms) {
    _table->clearContents();
    _heldRows.clear();
    _table->setRowCount(static_cast<int>(firms.size()));
    _rowFirms = firms;
    _rowOf.clear();
    for (int row = 0; row < firms.size(); ++row) {
        _rowOf.insert(firms[row].get(), row);
    }
    _shown = QList<std::optional<RowState>>(firms.size());
    for (int row = 0; row < firms.size(); ++row) {
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem;
            item->setFlags(Qt::ItemIsEnabled);
            _table->setItem(row, column, item);
        }
    }
}

void FirmTable::_placeControls() {
    // Only the rows in sight and a margin around them hold controls: at a
    // thousand firms the controls of every row would be most of what the
    // window keeps. Rows far from sight give theirs back.
    const int rows = _table->rowCount();
    if (rows == 0) {
        return;
    }
    const int first = std::max(0, _table->rowAt(0));
    const int bottom = _table->rowAt(std::max(0, _table->viewport()->height() - 1));
    const int last = bottom < 0 ? rows - 1 : bottom;
    const int from = std::max(0, first - kControlMargin);
    const int to = std::min(rows - 1, last + kControlMargin);
    for (auto it = _heldRows.begin(); it != _heldRows.end();) {
        if (*it >= from - kControlMargin && *it <= to + kControlMargin) {
            ++it;
            continue;
        }
        for (const int column : {Active, LocalId, Eotp, Erac, Fisk}) {
            _table->removeCellWidget(*it, column);
        }
        it = _heldRows.erase(it);
    }
    for (int row = from; row <= to; ++row) {
        if (_heldRows.insert(row).second) {
            _makeControls(row);
            _updateControls(row, _rowFirms[row]);
        }
    }
}

void FirmTable::_makeControls(int row) {
    const std::weak_ptr<SyncFirm> weak = _rowFirms[row];
    auto connectBox = [this, weak](QCheckBox* box, auto call) {
        connect(box, &QCheckBox::clicked, this, [this, weak, call](bool checked) {
            const SyncFirmPtr firm = weak.lock();
            if (_page && firm) {
                startDetached(call(*_page, firm, checked), "firm switch");
            }
            _redrawAllRows();
        });
    };
    connectBox(centredCheckBox(_table, row, Active), [](SyncHomePage& page, SyncFirmPtr firm, bool v) {
        return page._setFirmActive(std::move(firm), v);
    });
    connectBox(centredCheckBox(_table, row, Eotp), [](SyncHomePage& page, SyncFirmPtr firm, bool v) {
        return page._setFirmApp(std::move(firm), true, v);
    });
    connectBox(centredCheckBox(_table, row, Erac), [](SyncHomePage& page, SyncFirmPtr firm, bool v) {
        return page._setFirmApp(std::move(firm), false, v);
    });
    connectBox(centredCheckBox(_table, row, Fisk), [](SyncHomePage& page, SyncFirmPtr firm, bool v) {
        return page._setFirmFiscal(std::move(firm), v);
    });

    auto* holder = new CellHolder(_table->viewport(), QMargins(0, 3, 4, 3), false);
    auto* combo = new ElidingComboBox(holder);
    combo->setObjectName(QStringLiteral("localId"));
    combo->setFocusPolicy(Qt::StrongFocus);
    connect(combo, &QComboBox::activated, this, [this, weak, combo](int index) {
        const SyncFirmPtr firm = weak.lock();
        if (_page && firm && index >= 0) {
            startDetached(_page->_setFirmLocalId(firm, combo->itemData(index).toString()), "firm pairing");
        }
        _redrawAllRows();
    });
    holder->hold(combo);
    _table->setCellWidget(row, LocalId, holder);

    // New controls come last in the window's tab order; a row made above
    // rows that hold theirs goes before them, as if all had been made at once.
    const auto below = _heldRows.upper_bound(row);
    if (below != _heldRows.end()) {
        // The order takes only widgets that take focus, not their cells.
        QWidget* previous = checkBoxAt(_table, *below, Active)->previousInFocusChain();
        while (previous->focusPolicy() == Qt::NoFocus) {
            previous = previous->previousInFocusChain();
        }
        for (QWidget* control : std::initializer_list<QWidget*>{
                 checkBoxAt(_table, row, Active), checkBoxAt(_table, row, Eotp),
                 checkBoxAt(_table, row, Erac), checkBoxAt(_table, row, Fisk), combo}) {
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
}

void FirmTable::_redrawAllRows() {
    // A control the user moved shows its own value until the row is drawn
    // again from the page, which may have refused the change.
    _shown.fill(std::nullopt);
    refresh();
}

// Whatever _updateRow draws must be covered here. A value left out could change without the row
// being drawn again.
FirmTable::RowState FirmTable::_stateOf(const SyncFirm& firm) const {
    const PageView page = _page->view();
    return RowState{.firmId = firm.firmId,
                    .name = firm.name,
                    .pib = firm.pib,
                    .status = firm.status,
                    .lastSync = firm.lastSync,
                    .localFirm = firm.localFirm,
                    .active = firm.active,
                    .eotp = firm.syncEotp,
                    .erac = firm.syncErac,
                    .fisk = firm.syncFiscal,
                    .apl = firm.apl,
                    .eotpApi = firm.hasEotpApi,
                    .eracApi = firm.hasEracApi,
                    .selected = page.isSelected(firm.firmId),
                    .busy = page.busy(),
                    .choices = _choicesGeneration};
}

void FirmTable::_updateRow(int row, const SyncFirmPtr& firm) {
    const PageView page = _page->view();
    const bool selected = page.isSelected(firm->firmId);
    const QBrush background = selected ? QBrush(selectedRowColour()) : QBrush();
    const QString texts[ColumnCount] = {QString(), firm->firmId, QString(), firm->name,   firm->pib,
                                        QString(), QString(),    QString(), firm->status, firm->lastSync};
    for (int column = 0; column < ColumnCount; ++column) {
        QTableWidgetItem* item = _table->item(row, column);
        if (item->text() != texts[column]) {
            item->setText(texts[column]);
            item->setToolTip(column == Name || column == Status ? texts[column] : QString());
        }
        if (item->background() != background) {
            item->setBackground(background);
        }
    }
    _updateControls(row, firm);
}

void FirmTable::_updateControls(int row, const SyncFirmPtr& firm) {
    QWidget* selectorCell = _table->cellWidget(row, LocalId);
    if (!selectorCell) {
        return;
    }
    const PageView page = _page->view();
    setChecked(checkBoxAt(_table, row, Active), firm->active, !firm->localFirm.trimmed().isEmpty());
    setChecked(checkBoxAt(_table, row, Eotp), firm->runsEotp(), firm->canSyncEotp());
    setChecked(checkBoxAt(_table, row, Erac), firm->runsErac(), firm->canSyncErac());
    setChecked(checkBoxAt(_table, row, Fisk), firm->runsFiscal(), firm->canSyncFiscal());

    auto* combo = selectorCell->findChild<QComboBox*>();
    const QList<LocalFirmChoice>& choices = _choicesOf(*firm);
    const QSignalBlocker blocker(combo);
    bool same = combo->count() == choices.size();
    for (int i = 0; same && i < choices.size(); ++i) {
        same = combo->itemText(i) == choices[i].label && combo->itemData(i).toString() == choices[i].value;
    }
    if (!same) {
        combo->clear();
        for (const LocalFirmChoice& choice : choices) {
            combo->addItem(choice.label, choice.value);
        }
    }
    const int current = combo->findData(firm->localFirm.trimmed());
    if (combo->currentIndex() != current) {
        combo->setCurrentIndex(current);
    }
    combo->setEnabled(!page.busy());
}

void FirmTable::_fitColumns() {
    // Natural width: the header or the widest cell, whichever is wider.
    QHeaderView* header = _table->horizontalHeader();
    // Room for the check box indicator plus 8 pixels. With an indicator of 16 and a header hint of
    // 40, the column becomes max(40, 24) + 16 = 56.
    const int box = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) + 8;
    for (const int column : {Active, ServerId, Eotp, Erac, Fisk}) {
        int content = header->sectionSizeHint(column);
        if (column == ServerId) {
            for (int row = 0; row < _table->rowCount(); ++row) {
                content = std::max(
                    content, _table->fontMetrics().horizontalAdvance(_table->item(row, column)->text()) + 12);
            }
        } else {
            content = std::max(content, box);
        }
        _table->setColumnWidth(column, content + kColumnGap);
    }
    // The measured columns count towards the sum that decides the last column's width, so the rule
    // is applied again.
    _applyWidthRule();
}

} // namespace qor
