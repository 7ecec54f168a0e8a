#pragma once

#include "platform/app_api.h"

#include "page/sync_home_page.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>
#include <set>

class QScrollBar;
class QTableWidget;

namespace qor {

// One entry of a firm's "Lokal_ID" selector.
struct LocalFirmChoice {
    QString label;
    QString value;

    bool operator==(const LocalFirmChoice&) const = default;
};

// The selector entries of `firm`: "Nije uparena", its own number when the
// catalog lacks it, then the catalog entries that no other firm uses.
QList<LocalFirmChoice> localFirmChoices(const SyncFirm& firm, const QList<SyncFirmPtr>& firms,
                                        const LocalFirmCatalog& catalog);
// The same with the local numbers in use by any firm (trimmed) worked out
// once, for a table that asks for every row.
QList<LocalFirmChoice> localFirmChoices(const SyncFirm& firm, const QSet<QString>& numbersInUse,
                                        const LocalFirmCatalog& catalog);
QSet<QString> localFirmNumbersInUse(const QList<SyncFirmPtr>& firms);

// Lets one horizontal position follow the other without echoing back: the
// source's value, clamped to the target's range, moves the target when they
// differ. Does nothing while the page's guard is set or when either bar is
// missing.
void syncHorizontalControllers(SyncHomePage& page, QScrollBar* source, QScrollBar* target);

// The firm table with its ten columns, the always-visible vertical bar and
// the lower horizontal bar that moves with the table. Built from the page
// on every refresh(); every control calls a page routine. The rows in sight,
// and some way around them, hold their check boxes and selector; others get
// them as they come near.
class QOR_APP_API FirmTable : public QWidget {
    Q_OBJECT
public:
    enum Column { Active, ServerId, LocalId, Name, Pib, Eotp, Erac, Fisk, Status, LastSync, ColumnCount };

    explicit FirmTable(SyncHomePage* page, QWidget* parent = nullptr);

    void refresh();
    // Only the row of this firm, when its shown values changed; the whole
    // table when the firm's row comes or goes.
    void refreshFirm(const SyncFirm* firm);

    // The width the columns take together: 1320 while the table has at
    // most that much room, else its room plus 40, so that both bars always
    // have a thumb.
    static int contentWidth(int available);

    QTableWidget* table() const { return _table; }
    QScrollBar* lowerScrollBar() const { return _lower; }
    // The firms of the rows shown, top to bottom.
    const QList<SyncFirmPtr>& rowFirms() const { return _rowFirms; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _rebuildRows(const QList<SyncFirmPtr>& firms);
    void _updateRow(int row, const SyncFirmPtr& firm);
    // The check boxes and the selector of the rows near sight.
    void _placeControls();
    void _makeControls(int row);
    void _updateControls(int row, const SyncFirmPtr& firm);
    void _fitColumns();
    void _applyWidthRule();
    // The selector entries of every firm, worked out again only when the
    // firms' pairings or the catalog changed.
    void _checkChoices();
    const QList<LocalFirmChoice>& _choicesOf(const SyncFirm& firm);

    QPointer<SyncHomePage> _page;
    QTableWidget* _table = nullptr;
    QScrollBar* _lower = nullptr;
    QList<SyncFirmPtr> _rowFirms;
    QHash<const SyncFirm*, int> _rowOf;
    QList<QPair<const SyncFirm*, QString>> _choicesFirms;
    LocalFirmCatalog _choicesCatalog;
    QSet<QString> _choicesNumbersInUse;
    quint64 _choicesGeneration = 0;
    QHash<const SyncFirm*, QList<LocalFirmChoice>> _choices;

    // What a row shows, to redraw only the rows that changed.
    struct RowState {
        // The switches' enabled states follow from these.
        QString firmId, name, pib, status, lastSync, localFirm;
        bool active = false, eotp = false, erac = false, fisk = false;
        QString apl;
        bool eotpApi = false, eracApi = false, selected = false, busy = false;
        quint64 choices = 0;

        bool operator==(const RowState&) const = default;
    };
    RowState _stateOf(const SyncFirm& firm) const;
    void _redrawAllRows();
    QList<std::optional<RowState>> _shown;
    // The rows that hold their controls now.
    std::set<int> _heldRows;
};

} // namespace qor
