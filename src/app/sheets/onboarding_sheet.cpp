/*
 * Runs a guide of three pages chosen by a step number. The navigation methods change that number
 * through setStep, and showStep then updates the dots and buttons, builds the page afresh and
 * either slides it in or swaps it at once. placePages turns one progress value into positions and
 * opacities, while settlePages ends a transition, so at most one old page is fading out at a time.
 * Pages are thrown away at each change, so whatever must outlast them lives in the sheet or in the
 * settings. finish stores the outcome and closes the dialog.
 */
#include "app/sheets/onboarding_sheet.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/sheets/browser_connect_view.h"
#include "app/sheets/settings_binder.h"
#include "app/sheets/sheet_style.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"
#include "core/support/user_defaults.h"

namespace kesto {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr int sheetWidth = 520;
constexpr int sheetHeight = 560;

// A symbol filled top to bottom with the brand's two colours.
QPixmap brandSymbol(const QString& name, int size) {
    // The pixmap holds twice the logical size, so size 46 gives 92 by 92 device pixels. With the
    // ratio set, the painting below still uses coordinates from 0 to 46.
    const qreal scale = 2;
    QPixmap pixmap(QSize(size, size) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(Symbols::path(name.toStdString()));
    // A symbol that cannot be loaded gives a fully transparent pixmap of the same size, so the
    // page layout does not shift.
    if (!renderer.isValid())
        return pixmap;
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, size, size));
    QLinearGradient gradient(0, 0, 0, size);
    gradient.setColorAt(0, SettingsForm::color(SettingsForm::Tint::indigo));
    gradient.setColorAt(1, SettingsForm::color(SettingsForm::Tint::violet));
    // SourceIn keeps the alpha already in the pixmap and takes only the colour from the gradient.
    // The symbol must therefore be rendered first; otherwise there would be no shape for the
    // gradient to fill.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, size, size), gradient);
    return pixmap;
}

// The label is 20 wide for a symbol of size 16, so the texts beside the symbols start at the same
// x in each row. Top alignment keeps the symbol at the first line when the text wraps.
QLabel* symbolLabel(const QString& name, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(SettingsForm::symbol(name, color, 16));
    label->setFixedWidth(20);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

// The rounded box behind the switch rows.
class Box : public QFrame {
  public:
    using QFrame::QFrame;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Taking the text colour at 6% opacity makes the box slightly darker on a light window and
        // slightly lighter on a dark one.
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.06f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, fill);
    }
};

}  // namespace

// Three capsules: the current one long, those reached amber. A change of
// step moves the widths and colours with a spring.
class OnboardingSheet::Dots : public QWidget {
  public:
    explicit Dots(QWidget* parent) : QWidget(parent), m_change(new QVariantAnimation(this)) {
        // 18 pixels of space above the capsules and 6 for the capsules themselves; paintEvent
        // draws them at y = 18 to match.
        setFixedHeight(6 + 18);
        m_change->setObjectName(QStringLiteral("dotsChange"));
        m_change->setStartValue(0.0);
        m_change->setEndValue(1.0);
        SheetStyle::springMotion(*m_change, 0.5);
        // The animation delivers only a progress value. The widths and colours are worked out from
        // it in shown() at each repaint.
        connect(m_change, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_progress = value.toDouble();
            update();
        });
    }

    void setStep(int64_t step, bool animated) {
        // An interrupted change starts again from where the dots are drawn.
        m_from = shown();
        // m_from has to be taken before this line and before m_progress changes, because shown()
        // computes the present look from all three.
        m_to = target(step);
        // Calling start() on a running animation does nothing, so it is stopped first to make a
        // second change run from the beginning.
        m_change->stop();
        // Progress 1 makes shown() return the target itself, which is how a change without
        // animation takes effect at once.
        m_progress = animated ? 0.0 : 1.0;
        if (animated)
            m_change->start();
        update();
    }

    std::array<double, 3> widths() const {
        const Look look = shown();
        return {look[0].width, look[1].width, look[2].width};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Look look = shown();
        // Three capsules and two gaps of 6. On step 0 that is 28 + 10 + 10 + 12 = 60, so in a
        // width of 520 the first capsule starts at x = 230. Recomputing it for each paint keeps
        // the group centred while the widths change.
        const double total = look[0].width + look[1].width + look[2].width + 2 * 6;
        double x = (width() - total) / 2.0;
        QColor idle = palette().color(QPalette::WindowText);
        idle.setAlphaF(0.25f);
        const QColor amber = SettingsForm::color(SettingsForm::Tint::amber);
        for (const Capsule& capsule : look) {
            QPainterPath path;
            path.addRoundedRect(QRectF(x, 18, capsule.width, 6), 3, 3);
            painter.fillPath(path, mix(idle, amber, capsule.reached));
            x += capsule.width + 6;
        }
    }

  private:
    struct Capsule {
        double width = 10;
        double reached = 0;  // 0 grey, 1 amber
    };
    using Look = std::array<Capsule, 3>;

    // A step outside 0 to 2 has no long capsule: step 3 gives three short amber ones, step -1
    // three short grey ones.
    static Look target(int64_t step) {
        Look look;
        for (int i = 0; i < 3; ++i)
            look[i] = {i == step ? 28.0 : 10.0, i <= step ? 1.0 : 0.0};
        return look;
    }

    // Alpha is blended along with the colour, since the idle grey is only a quarter opaque. Share
    // 0 returns `from` and share 1 returns `to`.
    static QColor mix(const QColor& from, const QColor& to, double share) {
        auto channel = [share](float a, float b) { return a + (b - a) * float(share); };
        return QColor::fromRgbF(
            channel(from.redF(), to.redF()), channel(from.greenF(), to.greenF()),
            channel(from.blueF(), to.blueF()), channel(from.alphaF(), to.alphaF()));
    }

    // Blends each capsule linearly between m_from and m_to. Halfway from step 0 to step 1, the
    // first capsule has shrunk from 28 to 19, the second has grown from 10 to 19 and is half
    // amber, and the third is unchanged.
    Look shown() const {
        Look look;
        for (int i = 0; i < 3; ++i) {
            look[i].width = m_from[i].width + (m_to[i].width - m_from[i].width) * m_progress;
            look[i].reached =
                m_from[i].reached + (m_to[i].reached - m_from[i].reached) * m_progress;
        }
        return look;
    }

    QVariantAnimation* m_change;
    Look m_from = target(0);
    Look m_to = target(0);
    double m_progress = 1.0;
};

// Examples: "2" and "+2" give 2, "-3" gives -3, while null, "", "+", "2a" and " 2" give 0. The
// result is not limited to the existing pages. The plus sign is removed by hand because
// std::from_chars accepts a leading minus but no plus.
int64_t OnboardingSheet::startStep(const char* value) {
    if (!value)
        return 0;
    std::string_view text(value);
    bool plus = false;
    if (!text.empty() && text.front() == '+') {
        plus = true;
        text.remove_prefix(1);
    }
    // After a "+" only digits may follow ("+-1" is not a number).
    if (text.empty() || (plus && text.front() == '-'))
        return 0;
    // The minus is dropped only for the digit check; `text` keeps it so that the conversion below
    // sees the sign.
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty())
        return 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
    }
    int64_t step = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), step);
    // The characters are known to be digits by now, so this catches numbers too large for 64 bits,
    // such as 9223372036854775808.
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return step;
}

// Stays at the largest value because adding one to it would overflow a signed integer, which is
// undefined behaviour. stepBack does the same at the smallest value.
int64_t OnboardingSheet::stepForward(int64_t step) {
    return step == std::numeric_limits<int64_t>::max() ? step : step + 1;
}

int64_t OnboardingSheet::stepBack(int64_t step) {
    return step == std::numeric_limits<int64_t>::min() ? step : step - 1;
}

OnboardingSheet::OnboardingSheet(const ModelParts& parts, BrowserConnectView::Places places,
                                 QWidget* parent)
    : QDialog(parent),
      m_model(parts.model),
      m_manager(parts.manager),
      m_desktop(parts.desktop),
      m_ui(parts.ui),
      m_places(std::move(places)),
      m_step(startStep(std::getenv("KESTO_ONBOARD_STEP"))) {
    setFixedSize(sheetWidth, sheetHeight);
    setWindowTitle(q(L("Chào mừng đến Mirelund")));
    // Shown again after a first finish: the earlier choice is the start.
    if (parts.manager.defaults().boolean("onboarded").value_or(false))
        m_shareUsage = parts.manager.settings().shareUsage;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_dots = new Dots(this);
    column->addWidget(m_dots);
    // Pages are placed by hand so that a new one can slide in over the old.
    m_stage = new QWidget(this);
    // The stage is in the layout but its pages are not, so the sheet watches for the stage's
    // resize and places the pages again in eventFilter.
    m_stage->installEventFilter(this);
    column->addWidget(m_stage, 1);
    m_pageChange = new QVariantAnimation(this);
    m_pageChange->setObjectName(QStringLiteral("pageChange"));
    m_pageChange->setStartValue(0.0);
    m_pageChange->setEndValue(1.0);
    SheetStyle::springMotion(*m_pageChange, 0.5);
    connect(m_pageChange, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { placePages(value.toDouble()); });
    // finished comes when the animation reaches its end, not when it is stopped midway.
    // settlePages can therefore call stop() on a running change without being entered a second
    // time.
    connect(m_pageChange, &QVariantAnimation::finished, this, &OnboardingSheet::settlePages);

    auto* nav = new QHBoxLayout;
    nav->setContentsMargins(18, 18, 18, 18);
    nav->setSpacing(8);
    m_skip = new QPushButton(q(L("Bỏ qua")), this);
    m_skip->setObjectName(QStringLiteral("skip"));
    m_skip->setFlat(true);
    m_skip->setCursor(Qt::PointingHandCursor);
    {
        QPalette link = m_skip->palette();
        // The palette's link blue is unreadable on a dark window.
        const QColor accent = Theme::isDark(link) ? Theme::violet().lighter(160) : Theme::violet();
        link.setColor(QPalette::ButtonText, accent);
        m_skip->setPalette(link);
    }
    m_back = new QPushButton(q(L("Quay lại")), this);
    m_back->setObjectName(QStringLiteral("back"));
    m_main = new QPushButton(this);
    m_main->setObjectName(QStringLiteral("main"));
    // Enter presses the default button. Turning autoDefault off for the other two below keeps them
    // from becoming the default when they have the focus.
    m_main->setDefault(true);
    m_main->setAutoDefault(true);
    SheetStyle::prominent(m_main, SettingsForm::color(SettingsForm::Tint::indigo));
    m_back->setAutoDefault(false);
    m_skip->setAutoDefault(false);
    nav->addWidget(m_skip);
    nav->addStretch(1);
    nav->addWidget(m_back);
    nav->addWidget(m_main);
    column->addLayout(nav);

    connect(m_skip, &QPushButton::clicked, this, &OnboardingSheet::skip);
    connect(m_back, &QPushButton::clicked, this, &OnboardingSheet::back);
    // The step is read at the time of the click, so one connection serves every page: on step 2
    // the button finishes, on any other it moves on.
    connect(m_main, &QPushButton::clicked, this, [this] {
        if (m_step == 2)
            finish();
        else
            next();
    });
    // Must come last: showStep uses the dots, the stage, the animation and all three buttons. The
    // dialog is not visible yet, so the first page appears without a transition.
    showStep();
}

bool OnboardingSheet::shareUsage() const {
    return m_shareUsage;
}

// Takes any number without limiting it. Setting the current step again also rebuilds its page.
void OnboardingSheet::setStep(int64_t step) {
    m_step = step;
    showStep();
}

void OnboardingSheet::next() {
    setStep(stepForward(m_step));
}

void OnboardingSheet::back() {
    setStep(stepBack(m_step));
}

// Jumps to the last page instead of closing, so the guide still ends through finish.
void OnboardingSheet::skip() {
    setStep(2);
}

void OnboardingSheet::finish() {
    const bool share = m_shareUsage;
    // Until here the choice lives only in m_shareUsage. The lambda captures a copy of it and needs
    // nothing from the sheet.
    m_manager.updateSettings([share](KestoSettings& s) { s.shareUsage = share; });
    // The constructor reads this same key to decide whether to start from the stored choice.
    m_manager.defaults().set("onboarded", true);
    // After the choice is stored, so that the event counts only when the
    // user agreed to counting.
    m_model.count(UsageEvent::onboardDone);
    m_ui.setShowOnboarding(false);
    accept();
}

void OnboardingSheet::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject itself on Escape. Accepting the event also stops it from travelling on
    // to a parent widget.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void OnboardingSheet::closeEvent(QCloseEvent* event) {
    // A spontaneous event comes from the window system, whereas a call to close() in the program
    // gives one that is not. Ignoring it keeps the window open, on the last page too, where skip()
    // just builds the page again.
    if (event->spontaneous() && isVisible()) {
        event->ignore();
        skip();
        return;
    }
    QDialog::closeEvent(event);
}

std::array<double, 3> OnboardingSheet::dotWidths() const {
    return m_dots->widths();
}

bool OnboardingSheet::eventFilter(QObject* watched, QEvent* event) {
    // During a transition the pages are placed at the progress reached so far, so a resize does
    // not make them jump to the end. The event is then passed on, not consumed.
    if (watched == m_stage && event->type() == QEvent::Resize)
        placePages(m_pageChange->state() == QAbstractAnimation::Running
                       ? m_pageChange->currentValue().toDouble()
                       : 1.0);
    return QDialog::eventFilter(watched, event);
}

void OnboardingSheet::showStep() {
    // A guide not on screen (being built, or in tests) changes at once.
    const bool animated = isVisible();
    // The dots get the same animated flag as the page, so both move together or both change at
    // once.
    m_dots->setStep(m_step, animated);
    m_skip->setVisible(m_step <= 1);
    m_back->setVisible(m_step >= 1);
    m_main->setText(q(m_step == 2 ? L("Bắt đầu tải") : L("Tiếp")));
    // Finishes a change still under way before another begins. It discards the page that was
    // leaving and removes the effect from the current one, which may now become the leaving page
    // itself.
    settlePages();
    QWidget* old = m_page;
    // The checkbox belongs to the old page and goes away with it. makePage sets the pointer again
    // only when it builds the last page.
    m_share = nullptr;
    m_page = makePage();
    if (old && animated) {
        m_leaving = old;
        // Each widget takes ownership of its effect. The two effects are separate because the
        // pages fade in opposite directions.
        old->setGraphicsEffect(new QGraphicsOpacityEffect(old));
        m_page->setGraphicsEffect(new QGraphicsOpacityEffect(m_page));
        // The new page is moved to its starting place, fully transparent, before it is shown, so
        // it does not flash at its final position.
        placePages(0);
        m_page->show();
        m_pageChange->start();
    } else {
        if (old) {
            // deleteLater waits for the event loop, so the page is hidden now to keep it from
            // being seen under its successor.
            old->hide();
            old->deleteLater();
        }
        placePages(1);
        m_page->show();
    }
    // Gives the keyboard focus to the main button after each change, also when the button used
    // last has just been hidden.
    m_main->setFocus();
}

// With a stage 520 wide and progress 0.25, the new page stands 390 pixels to the right at opacity
// 0.25, and the old one stays in place at 0.75. In a right-to-left layout the offset is -390.
void OnboardingSheet::placePages(double progress) {
    const QRect area = m_stage->rect();
    if (m_page) {
        const int travel = layoutDirection() == Qt::RightToLeft ? -area.width() : area.width();
        m_page->setGeometry(
            area.translated(static_cast<int>(std::lround((1 - progress) * travel)), 0));
        // The cast gives null once settlePages has removed the effect; the page is then only
        // positioned.
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_page->graphicsEffect()))
            fade->setOpacity(progress);
    }
    if (m_leaving) {
        m_leaving->setGeometry(area);
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_leaving->graphicsEffect()))
            fade->setOpacity(1 - progress);
    }
}

// Can be called when nothing is running: it then just puts the current page at its final place.
void OnboardingSheet::settlePages() {
    m_pageChange->stop();
    if (m_leaving) {
        m_leaving->hide();
        m_leaving->deleteLater();
        m_leaving = nullptr;
    }
    // Removing the effect deletes it, so a page at rest is painted directly instead of through an
    // offscreen picture.
    if (m_page)
        m_page->setGraphicsEffect(nullptr);
    placePages(1);
}

// Builds the page for m_step as a hidden child of the stage; showStep places and shows it. Any
// step other than 0 and 1 gets the last page.
QWidget* OnboardingSheet::makePage() {
    QString icon;
    QString title;
    QString text;
    if (m_step == 0) {
        icon = QStringLiteral("arrow.down.circle.fill");
        title = q(L("Chào mừng đến Mirelund"));
        text =
            q(L("Tải nhanh hơn nhờ chia tệp thành nhiều phần tải cùng lúc. Mất mạng, tắt máy "
                "hay link hết hạn — đều tải tiếp được từ chỗ dở."));
    } else if (m_step == 1) {
        icon = QStringLiteral("puzzlepiece.extension.fill");
        title = q(L("Bắt mọi link từ trình duyệt"));
        text =
            q(L("Cài tiện ích để Mirelund tự nhận lượt tải từ trình duyệt và tự lấy lại link "
                "khi hết hạn."));
    } else {
        icon = QStringLiteral("sparkles");
        title = q(L("Tải thông minh, không phải lo"));
        text =
            q(L("Mirelund tự tạm dừng và tự chạy lại theo hoàn cảnh. Bạn có thể đổi trong "
                "Cài đặt bất cứ lúc nào."));
    }

    auto* page = new QWidget(m_stage);
    // The name follows the page actually built, so step 7 also gives "page2".
    page->setObjectName(QStringLiteral("page%1").arg(m_step == 0 || m_step == 1 ? m_step : 2));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 22, 0, 0);
    column->setSpacing(14);

    auto* symbol = new QLabel(page);
    symbol->setPixmap(brandSymbol(icon, 46));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);

    auto* heading = new QLabel(title, page);
    QFont big = heading->font();
    // Scales the default font rather than fixing a size: 10 points become 14.5.
    big.setPointSizeF(big.pointSizeF() * 1.45);
    big.setBold(true);
    heading->setFont(big);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);

    auto* body = new QLabel(text, page);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    SettingsForm::makeSecondary(body);
    auto* bodyInset = new QHBoxLayout;
    bodyInset->setContentsMargins(30, 0, 30, 0);
    bodyInset->addWidget(body);
    column->addLayout(bodyInset);

    auto* content = new QWidget(page);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(36, 6, 36, 0);
    column->addWidget(content);
    // The stretch takes up the spare height, so pages with little content stay at the top.
    column->addStretch(1);

    if (m_step == 0) {
        contentColumn->setSpacing(10);
        const std::pair<const char*, std::string> tips[] = {
            {"doc.on.clipboard", L("Chép một link tệp → Mirelund hỏi bạn có muốn tải không.")},
            {"hand.draw", L("Kéo link vào cửa sổ hoặc vào ô thả nổi.")},
            {"command", L("Bấm Ctrl+Shift+V để dán link và tải ngay.")},
        };
        for (const auto& [name, tip] : tips) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            row->addWidget(symbolLabel(QString::fromLatin1(name),
                                       SettingsForm::color(SettingsForm::Tint::amber), content),
                           0, Qt::AlignTop);
            auto* label = new QLabel(q(tip), content);
            label->setWordWrap(true);
            row->addWidget(label, 1);
            contentColumn->addLayout(row);
        }
    } else if (m_step == 1) {
        contentColumn->addWidget(new BrowserConnectView(m_desktop, m_places, content));
    } else {
        auto* box = new Box(content);
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(12, 0, 12, 0);
        rows->setSpacing(0);
        // The binder is a child of the box, so it is destroyed together with the page it serves.
        auto* binder = new SettingsBinder(m_model, m_manager, box);
        // Each entry gives a symbol, a text and a pointer to the settings member that the row
        // switches, so a further row needs only a further entry here.
        const std::pair<const char*, std::pair<std::string, bool KestoSettings::*>> switches[] = {
            {"antenna.radiowaves.left.and.right",
             {L("Tạm dừng khi dùng 4G phát từ điện thoại"),
              &KestoSettings::pauseOnExpensiveNetwork}},
            {"battery.25percent", {L("Tạm dừng khi pin yếu"), &KestoSettings::pauseOnLowBattery}},
            {"video.fill",
             {L("Tải chậm lại khi đang gọi video/họp"), &KestoSettings::yieldDuringCalls}},
            {"sparkles",
             {L("AI đặt lại tên tệp khó đọc") + " (" + L("chạy trên máy") + ")",
              &KestoSettings::smartNames}},
        };
        bool first = true;
        for (const auto& [name, entry] : switches) {
            // A line goes above each row but the first, so four rows have three lines between
            // them.
            if (!first) {
                auto* line = new QFrame(box);
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Plain);
                QPalette faint = line->palette();
                QColor hair = faint.color(QPalette::WindowText);
                hair.setAlphaF(0.12f);
                faint.setColor(QPalette::WindowText, hair);
                line->setPalette(faint);
                rows->addWidget(line);
            }
            first = false;
            auto* row = new QHBoxLayout;
            row->setContentsMargins(0, 7, 0, 7);
            row->setSpacing(10);
            row->addWidget(symbolLabel(QString::fromLatin1(name),
                                       SettingsForm::color(SettingsForm::Tint::violet), box));
            auto* label = new QLabel(q(entry.first), box);
            row->addWidget(label, 1);
            QCheckBox* toggle = binder->toggle({}, entry.second, box);
            // The visible text is in a separate label, so the checkbox is given the same text as
            // its name for screen readers.
            toggle->setAccessibleName(q(entry.first));
            toggle->setObjectName(QString::fromLatin1(name));
            label->setBuddy(toggle);
            row->addWidget(toggle);
            rows->addLayout(row);
        }
        contentColumn->addWidget(box);

        auto* share = new QWidget(content);
        auto* shareColumn = new QVBoxLayout(share);
        shareColumn->setContentsMargins(0, 10, 0, 0);
        shareColumn->setSpacing(3);
        m_share = new QCheckBox(q(L("Chia sẻ số đếm tính năng ẩn danh")), share);
        m_share->setObjectName(QStringLiteral("shareUsage"));
        QFont semibold = m_share->font();
        semibold.setWeight(QFont::DemiBold);
        m_share->setFont(semibold);
        // Set before toggled is connected, so filling in the checkbox does not count as a user's
        // change.
        m_share->setChecked(m_shareUsage);
        // Keeping the choice in the sheet lets it survive going back and returning: the rebuilt
        // page reads it again from m_shareUsage.
        connect(m_share, &QCheckBox::toggled, this, [this](bool on) { m_shareUsage = on; });
        shareColumn->addWidget(m_share);
        auto* caption = SettingsForm::caption(
            q(L("Số đếm chỉ lưu trên máy này: mỗi tính năng được dùng bao nhiêu lần, trong bao "
                "nhiêu ngày, và ứng dụng đã thoát bất thường bao nhiêu lần. Không bao giờ đếm "
                "link, tên tệp hay chữ bạn gõ.")),
            share);
        caption->setContentsMargins(20, 0, 0, 0);
        shareColumn->addWidget(caption);
        contentColumn->addWidget(share);
    }
    return page;
}

}  // namespace kesto
