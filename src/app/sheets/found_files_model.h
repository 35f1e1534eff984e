#pragma once

#include <QAbstractListModel>
#include <string>
#include <vector>

#include "core/engine/add_request.h"

namespace kesto {

// The files a crawl found, each with its tick, for a list view. Texts are made
// when a row is asked for, so a result of tens of thousands of files costs
// only what is on screen. Each file is held as it will be added (its page as
// the source page), so that adding them hands the list over without building
// another one on the main thread.
class FoundFilesModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role {
        // "on host/path" of the page the file was found on.
        PageRole = Qt::UserRole + 1,
        CategoryRole,   // FileCategory::Value of the file's name
        ExtensionRole,  // the file's extension in upper case
    };

    explicit FoundFilesModel(QObject* parent = nullptr);

    // The name a found file is listed under: its last path segment decoded,
    // or as written when it does not decode to text.
    static std::string displayName(const Url& file);

    // A new result, every file ticked.
    void setFiles(std::vector<AddRequest> files);
    const std::vector<AddRequest>& files() const { return m_files; }
    size_t pickedCount() const { return m_pickedCount; }
    void setPicked(int row, bool picked);
    void pickAll();
    void pickNone();
    // Hands over the ticked files, in the list's order, and empties the list.
    std::vector<AddRequest> takePicked();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  Q_SIGNALS:
    void pickedChanged();

  private:
    void pickEvery(bool picked);

    std::vector<AddRequest> m_files;
    std::vector<bool> m_picked;
    size_t m_pickedCount = 0;
};

}  // namespace kesto
