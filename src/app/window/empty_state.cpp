/*
 * Builds the centred column shown in place of an empty list: badge, title, hint and an add button.
 * The button opens the intake's add dialogue, and the title follows the sidebar choice through the
 * list's sidebarChanged signal. References to the list and the intake are kept, so both must
 * outlive the widget.
 */
#include "app/window/empty_state.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/prominent_button.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/intake.h"
#include "app/model/model_parts.h"
#include "app/model/visible_list.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

// The round brand badge with the download arrow.
class ArrowBadge : public QWidget {
  public:
    // The fixed square size is what makes the ellipse below a circle.
    explicit ArrowBadge(QWidget* parent) : QWidget(parent) { setFixedSize(84, 84); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::brand(QRectF(rect())));
        p.drawEllipse(QRectF(rect()));
        Symbols::paint(p, QRectF(rect()), "arrow.down", 38, Qt::white);
    }
};

}  // namespace

EmptyState::EmptyState(const ModelParts& parts, QWidget* parent)
    : QWidget(parent), m_visible(parts.list), m_intake(parts.intake), m_title(new QLabel(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(14);
    // Paired with the stretch at the end: equal shares above and below keep the column in the
    // middle.
    column->addStretch(1);
    auto* badge = new ArrowBadge(this);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    m_title->setFont(Theme::title2());
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setObjectName(QStringLiteral("emptyTitle"));
    column->addWidget(m_title);
    auto* hint = new QLabel(
        QString::fromStdString(L("Chép một link rồi bấm “Thêm link”, hoặc kéo link thả vào cửa sổ "
                                 "này.\nMirelund chia tệp thành nhiều phần để tải song song cho "
                                 "nhanh.")),
        this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setFont(Theme::body());
    // Works on a copy of the palette and changes one role, so the hint's other colours stay as
    // they were.
    QPalette dim = hint->palette();
    dim.setColor(QPalette::WindowText, Theme::secondary(palette()));
    hint->setPalette(dim);
    column->addWidget(hint);
    auto* add = new ProminentButton(QString::fromStdString(L("Thêm link")), "plus", Theme::violet(),
                                    ProminentButton::Size::large, this);
    add->setObjectName(QStringLiteral("emptyAdd"));
    connect(add, &QPushButton::clicked, this, [this] { m_intake.showAdd(); });
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(&parts.list, &VisibleList::sidebarChanged, this, [this] { refresh(); });
    // The signal reports later changes, so the first title has to be set by hand.
    refresh();
}

QString EmptyState::title() const {
    return m_title->text();
}

// The whole list being empty and a single sidebar section being empty get different titles.
void EmptyState::refresh() {
    m_title->setText(QString::fromStdString(m_visible.sidebar() == SidebarItem::all()
                                                ? L("Chưa có tệp nào")
                                                : L("Mục này đang trống")));
}

}  // namespace kesto
