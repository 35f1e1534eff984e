/*
 * Builds a settings page of two sections, one holding the browsers' view and one for where
 * downloads are saved, and ties the second to the stored settings through a SettingsBinder. The
 * folder label is filled from the settings the binder passes to its callback, and the two
 * checkboxes are each bound to a field of KestoSettings. The button runs chooseFolder(), which
 * writes through the same binder and leaves the label alone.
 */
#include "app/sheets/general_settings.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/model_parts.h"
#include "app/sheets/browser_connect_view.h"
#include "app/sheets/file_panels.h"
#include "app/sheets/settings_binder.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A path on one line, shortened in its middle when it does not fit.
class PathLabel : public QLabel {
  public:
    explicit PathLabel(QWidget* parent) : QLabel(parent) {
        // Ignoring the width hint lets the row shrink the label below its text; otherwise a long
        // path would hold the page wide.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        SettingsForm::makeSecondary(this);
    }
    void setPath(const QString& path) {
        // Kept apart from the label's text, which holds the shortened form: widening the label has
        // to start again from the whole path.
        m_path = path;
        setToolTip(path);
        elide();
    }
    const QString& path() const { return m_path; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

  private:
    void elide() { setText(fontMetrics().elidedText(m_path, Qt::ElideMiddle, width())); }
    QString m_path;
};

}  // namespace

GeneralSettings::GeneralSettings(const ModelParts& parts, FilePanels& panels,
                                 BrowserConnectView::Places places, QWidget* parent)
    : QWidget(parent), m_panels(panels) {
    // Made first, as the folder callback and both checkboxes below are set up through it.
    m_binder = new SettingsBinder(parts.model, parts.manager, this);
    auto* page = new QVBoxLayout(this);
    page->setSpacing(14);

    QVBoxLayout* browsers = nullptr;
    page->addWidget(SettingsForm::section(q(L("Trình duyệt")), browsers, this));
    m_browsers = new BrowserConnectView(parts.desktop, std::move(places), this);
    browsers->addWidget(m_browsers);

    QVBoxLayout* files = nullptr;
    page->addWidget(SettingsForm::section(q(L("Lưu tệp")), files, this));
    auto* folderRow = new QHBoxLayout;
    auto* folderTitle = new QLabel(q(L("Thư mục tải về")));
    auto* folder = new PathLabel(this);
    folder->setObjectName(QStringLiteral("downloadFolder"));
    // Made without a parent, like the title: Qt gives them one when the row joins a layout that
    // belongs to a widget.
    auto* change = new QPushButton(q(L("Đổi…")));
    change->setObjectName(QStringLiteral("changeFolder"));
    folderRow->addWidget(folderTitle);
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(change);
    files->addLayout(folderRow);
    // The callback keeps a bare pointer to the label, so the label has to live as long as the
    // binder may call it.
    m_binder->onChange([folder](const KestoSettings& s) {
        folder->setPath(QString::fromStdString(s.downloadFolder.string()));
    });
    connect(change, &QPushButton::clicked, this, &GeneralSettings::chooseFolder);

    auto* sort = m_binder->toggle(q(L("Tự xếp vào thư mục con theo loại (Video, Nhạc, Tài liệu…)")),
                                  &KestoSettings::sortIntoFolders);
    sort->setObjectName(QStringLiteral("sortIntoFolders"));
    files->addWidget(sort);
    auto* skip = m_binder->toggle(q(L("Không tải lại tệp đã có")), &KestoSettings::skipDuplicates);
    skip->setObjectName(QStringLiteral("skipDuplicates"));
    files->addWidget(skip);
    // Takes up spare height, so the sections stay at the top of a tall tab.
    page->addStretch(1);
}

void GeneralSettings::chooseFolder() {
    const auto picked = m_panels.chooseFolder(this, {});
    // Cancelling the panel leaves the settings untouched.
    if (!picked)
        return;
    // The lambda refers to the local `picked`, so it has to run before this method returns.
    m_binder->write([&](KestoSettings& s) { s.downloadFolder = *picked; });
}

}  // namespace kesto
