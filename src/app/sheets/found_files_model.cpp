/*
 * Holds a list of files with one tick each and serves both to a view, along with texts derived
 * from each file's URL and source page when a role is asked for. `m_files` and `m_picked` run in
 * parallel by row, and `m_pickedCount` equals the number of true ticks, so whatever changes one
 * has to bring the others along. Ticks set by the view arrive through setData() and end in
 * setPicked(); changes to the whole list go through a model reset or one range notice.
 * pickedChanged() follows once the three agree again.
 */
#include "app/sheets/found_files_model.h"

#include "core/model/file_category.h"
#include "core/model/localization.h"
#include "core/support/unicode.h"

namespace kesto {

FoundFilesModel::FoundFilesModel(QObject* parent) : QAbstractListModel(parent) {}

std::string FoundFilesModel::displayName(const Url& file) {
    // "/a/My%20File.zip" is listed as "My File.zip". "%FF.zip" stays as written, because the byte
    // FF cannot occur in UTF-8. A path ending in a slash gives an empty name.
    std::string_view path = file.path();
    const size_t slash = path.rfind('/');
    const std::string raw(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::string decoded = percentDecode(raw);
    return unicode::isValidUtf8(decoded) ? decoded : raw;
}

void FoundFilesModel::setFiles(std::vector<AddRequest> files) {
    beginResetModel();
    m_files = std::move(files);
    // Ticks and count are set inside the reset, so a view that reads rows when it ends finds them
    // matching the new files.
    m_picked.assign(m_files.size(), true);
    m_pickedCount = m_files.size();
    endResetModel();
    Q_EMIT pickedChanged();
}

void FoundFilesModel::setPicked(int row, bool picked) {
    // The range is checked before the tick is read, and a tick that would not change sends no
    // signal.
    if (row < 0 || static_cast<size_t>(row) >= m_picked.size() || m_picked[row] == picked) {
        return;
    }
    m_picked[row] = picked;
    // The count is unsigned: adding -1 wraps round to one less. It cannot pass below zero, since a
    // row being unticked was counted.
    m_pickedCount += picked ? 1 : -1;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {Qt::CheckStateRole});
    Q_EMIT pickedChanged();
}

void FoundFilesModel::pickAll() {
    pickEvery(true);
}

void FoundFilesModel::pickNone() {
    pickEvery(false);
}

void FoundFilesModel::pickEvery(bool picked) {
    m_picked.assign(m_files.size(), picked);
    m_pickedCount = picked ? m_files.size() : 0;
    if (!m_files.empty()) {
        // One notice for the whole range: the view repaints what it shows.
        Q_EMIT dataChanged(index(0), index(static_cast<int>(m_files.size()) - 1),
                           {Qt::CheckStateRole});
    }
    Q_EMIT pickedChanged();
}

std::vector<AddRequest> FoundFilesModel::takePicked() {
    // Compacted in place: fresh memory for tens of thousands of files costs
    // more than the moves.
    size_t kept = 0;
    // With B and D ticked out of A, B, C, D, B moves to row 0 and D to row 1, `kept` ends at 2 and
    // the tail is erased below. Rows and ticks disagree from here until the reset, so nothing in
    // between may let a view read them.
    for (size_t row = 0; row < m_files.size(); ++row) {
        if (m_picked[row]) {
            if (kept != row) {
                m_files[kept] = std::move(m_files[row]);
            }
            ++kept;
        }
    }
    beginResetModel();
    std::vector<AddRequest> picked = std::move(m_files);
    picked.erase(picked.begin() + static_cast<std::ptrdiff_t>(kept), picked.end());
    // A moved-from vector is valid but its contents are unspecified, so it is cleared explicitly.
    m_files.clear();
    m_picked.clear();
    m_pickedCount = 0;
    endResetModel();
    Q_EMIT pickedChanged();
    return picked;
}

int FoundFilesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_files.size());
}

QVariant FoundFilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<size_t>(index.row()) >= m_files.size()) {
        return {};
    }
    const AddRequest& found = m_files[index.row()];
    const std::optional<Url>& page = found.sourcePage;
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(displayName(found.url));
        case Qt::CheckStateRole:
            return m_picked[index.row()] ? Qt::Checked : Qt::Unchecked;
        case PageRole:
        case Qt::AccessibleDescriptionRole:
            return QString::fromStdString(
                L("trên %@",
                  page ? std::string(page->host()) + std::string(page->path()) : std::string()));
        case Qt::ToolTipRole:
            return page ? QString::fromStdString(page->string()) : QVariant();
        case CategoryRole:
            return static_cast<int>(static_cast<FileCategory::Value>(
                FileCategory::from(found.url.lastPathComponent())));
        case ExtensionRole:
            return QString::fromStdString(found.url.pathExtension()).toUpper();
        default:
            return {};
    }
}

bool FoundFilesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid()) {
        return false;
    }
    // Any value but Checked, a partial tick included, unticks the row. The result is true even
    // when the tick already stood that way.
    setPicked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags FoundFilesModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable |
           Qt::ItemNeverHasChildren;
}

}  // namespace kesto
