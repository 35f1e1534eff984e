/*
 * Plays the part of a download that has already arrived, in one reused window. canPreview()
 * decides from the extension and the unbroken run of bytes at the start of the file whether there
 * is enough to play. PreviewWindow::show() then checks the private folder, puts a fresh link to
 * the partial file in it and gives that link to the view, which builds a new player for it. A
 * failure in the folder, the link or the player ends as text in the place of the video, and the
 * view's controls follow from whether a player exists and whether that text is showing.
 */
#include "app/window/preview_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/model/localization.h"
#include "core/support/file_extension.h"
#include "core/support/paths.h"
#include "core/support/unicode.h"

namespace kesto {

namespace fs = std::filesystem;

// The table is in lower case and without the point, so "MP4" passes and ".mp4" does not.
bool isPreviewExtension(std::string_view extension) {
    static constexpr std::array<std::string_view, 7> kinds = {"mp4", "m4v", "mov", "mp3",
                                                              "m4a", "aac", "wav"};
    const std::string lower = unicode::lowercased(extension);
    return std::ranges::find(kinds, lower) != kinds.end();
}

// Walks the segments in order of their start and stops at the first hole or the first unfinished
// segment, since nothing after either joins on to the beginning. With starts 0, 100 and 200,
// next() at 100, 140 and 260 and the middle one unfinished, the result is 140: the 60 bytes of the
// third do not count. Without segments, or with none starting at 0, it is 0.
int64_t contiguousPrefix(const DownloadItem& item) {
    // Sorted in a copy: the item's own order of segments stays as it is.
    std::vector<Segment> sorted = item.segments;
    std::ranges::stable_sort(sorted, {}, &Segment::start);
    int64_t prefix = 0;
    for (const Segment& s : sorted) {
        if (s.start > prefix) {
            break;
        }
        prefix = std::max(prefix, s.next());
        if (!s.done()) {
            break;
        }
    }
    return prefix;
}

bool canPreview(const DownloadItem& item) {
    if (item.state == DownloadState::completed ||
        !isPreviewExtension(fileExtension(item.fileName))) {
        return false;
    }
    const int64_t prefix = contiguousPrefix(item);
    // Nothing received is never enough: a file of under ten bytes would
    // otherwise pass the tenth rule with an empty prefix.
    if (prefix <= 0) {
        return false;
    }
    // From 2,000,000 bytes on the total no longer matters, so a file of unknown size can pass by
    // this rule alone. Below that a tenth is needed: of 5,000,000 bytes, 500,000 are enough.
    if (prefix > 1'999'999) {
        return true;
    }
    if (item.totalBytes && *item.totalBytes > 0) {
        return prefix >= *item.totalBytes / 10;
    }
    return false;
}

namespace {

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Makes `dir` a directory that only this user can enter. Another user's
// folder is refused rather than used: links placed in it could be swapped.
std::optional<std::string> ensurePrivateDir(const fs::path& dir) {
    // A folder that already exists is no failure, but then its kind, owner and mode are unknown,
    // so the checks below run in either case. mkdir makes one level only: the parent must be
    // there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return L("Không tạo được thư mục: %@", dir.string() + " (" + errnoText(errno) + ")");
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below
    // instead of passing as its target.
    if (::lstat(dir.c_str(), &st) != 0) {
        return L("Không tạo được thư mục: %@", dir.string() + " (" + errnoText(errno) + ")");
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return L("Thư mục %@ không thuộc về bạn — không dùng để xem trước.", dir.string());
    }
    // Group and other bits are taken away from a folder of our own: 0755 & 077 is 055, so it
    // becomes 0700. A folder already at 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return L("Không tạo được thư mục: %@", dir.string() + " (" + errnoText(errno) + ")");
    }
    return std::nullopt;
}

// The player window's content: the video, a play button and a position bar,
// and the player's error in words when it cannot play.
class PreviewView : public QWidget {
  public:
    PreviewView() {
        // Closing only hides the window, so theWindow() still finds it and the next preview reuses
        // it.
        setAttribute(Qt::WA_DeleteOnClose, false);
        resize(720, 420);
        m_video = new QVideoWidget(this);
        m_error = new QLabel(this);
        m_error->setWordWrap(true);
        m_error->setAlignment(Qt::AlignCenter);
        m_error->setObjectName(QStringLiteral("previewError"));
        m_error->hide();
        m_play = new QPushButton(this);
        m_play->setFlat(true);
        m_play->setObjectName(QStringLiteral("previewPlay"));
        m_position = new QSlider(Qt::Horizontal, this);

        auto* controls = new QHBoxLayout;
        controls->setContentsMargins(10, 6, 10, 8);
        controls->addWidget(m_play);
        controls->addWidget(m_position, 1);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The video and the error text have the same stretch, but showError() keeps just one of
        // them visible, and a hidden widget takes no room: whichever shows fills the space above
        // the controls.
        layout->addWidget(m_video, 1);
        layout->addWidget(m_error, 1);
        layout->addLayout(controls);

        QObject::connect(m_play, &QPushButton::clicked, this, [this] {
            if (!m_player) {
                return;
            }
            // After an error the button tries again from the start: more of
            // the file may have arrived since.
            if (failed()) {
                play(m_source);
                return;
            }
            if (m_player->playbackState() == QMediaPlayer::PlayingState) {
                m_player->pause();
            } else {
                m_player->play();
            }
        });
        // sliderMoved comes only from the user's dragging, not from setValue(), so the position
        // updates of the player do not come back here as seeks.
        QObject::connect(m_position, &QSlider::sliderMoved, this, [this](int value) {
            if (m_player) {
                m_player->setPosition(value);
            }
        });
        updatePlayButton();
    }

    // A new player for each preview: an earlier one may still hold the link
    // of another item open.
    void play(const QUrl& source) {
        // The retry passes m_source itself as `source`; assigning it to itself changes nothing,
        // and the reference stays valid down to setSource().
        m_source = source;
        // Clears the last error first: while its text shows, failed() is true and the controls
        // would treat the new player as a failed one.
        showError({});
        delete m_player;
        delete m_audio;
        m_player = new QMediaPlayer(this);
        m_audio = new QAudioOutput(this);
        m_player->setAudioOutput(m_audio);
        m_player->setVideoOutput(m_video);
        // The signals are connected before setSource(), so that an error or a duration reported
        // early is not lost.
        QObject::connect(
            m_player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& text) {
                showError(L("Không phát được bản xem trước: %@",
                            text.isEmpty() ? L("tệp chưa đọc được") : text.toStdString()));
            });
        QObject::connect(m_player, &QMediaPlayer::mediaStatusChanged, this,
                         [this](QMediaPlayer::MediaStatus status) {
                             // Bad media can also be reported through errorOccurred; a text
                             // already shown from there is kept.
                             if (status == QMediaPlayer::InvalidMedia && m_error->isHidden()) {
                                 showError(L("Không phát được bản xem trước: %@",
                                             m_player->errorString().isEmpty()
                                                 ? L("tệp chưa đọc được")
                                                 : m_player->errorString().toStdString()));
                             }
                         });
        QObject::connect(m_player, &QMediaPlayer::playbackStateChanged, this,
                         [this] { updatePlayButton(); });
        QObject::connect(m_player, &QMediaPlayer::durationChanged, this,
                         [this](qint64 d) { m_position->setRange(0, static_cast<int>(d)); });
        QObject::connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 p) {
            // While the user holds the handle the playing position must not pull it away.
            if (!m_position->isSliderDown()) {
                m_position->setValue(static_cast<int>(p));
            }
        });
        m_player->setSource(source);
        m_player->play();
    }

    // A player that failed is stopped: its controls no longer say it plays.
    void showError(const std::string& text) {
        m_error->setText(QString::fromStdString(text));
        m_error->setVisible(!text.empty());
        m_video->setVisible(text.empty());
        // The text is visible by now, so failed() already holds when stop() makes the player
        // report its new state.
        if (!text.empty() && m_player) {
            m_player->stop();
        }
        updatePlayButton();
    }

    // Called when the window is refused a player (no safe folder or link).
    void fail(const std::string& text) {
        delete m_player;
        // Must be null before showError(), which would otherwise call stop() on the deleted
        // player. A null player also disables the button, so there is no retry from here; the next
        // show() starts again.
        m_player = nullptr;
        showError(text);
        updatePlayButton();
    }

  private:
    // isHidden() tells whether the label itself was hidden, whatever its window does. isVisible()
    // would be false until the window is shown, and show() plays or fails before that.
    bool failed() const { return !m_error->isHidden(); }

    void updatePlayButton() {
        const bool playing =
            m_player && !failed() && m_player->playbackState() == QMediaPlayer::PlayingState;
        m_play->setIcon(
            style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
        m_play->setEnabled(m_player != nullptr);
        m_play->setToolTip(QString::fromStdString(playing ? L("Tạm dừng") : L("Phát")));
        m_position->setEnabled(m_player != nullptr && !failed());
    }

    QVideoWidget* m_video = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_play = nullptr;
    QSlider* m_position = nullptr;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_audio = nullptr;
    QUrl m_source;
};

QPointer<PreviewView>& theWindow() {
    // A QPointer turns null when the widget is destroyed, so show() then makes a new window
    // instead of using a dead one.
    static QPointer<PreviewView> window;
    return window;
}

}  // namespace

std::expected<fs::path, std::string> PreviewWindow::privateFolder(const fs::path& runtimeDir) {
    // The runtime folder itself must be ours too: without a session one it
    // is a fallback under /tmp that anybody could have made first.
    const fs::path kesto = runtimeDir / "Kesto";
    const fs::path folder = kesto / "kesto-preview";
    // Outermost first: each folder is made inside one that has just been checked, and the first
    // refusal ends the walk.
    for (const fs::path& dir : {runtimeDir, kesto, folder}) {
        if (auto refused = ensurePrivateDir(dir)) {
            return std::unexpected(*refused);
        }
    }
    return folder;
}

std::expected<fs::path, std::string> PreviewWindow::makeLink(const DownloadItem& item,
                                                             const fs::path& folder) {
    const fs::path link =
        folder / (item.id.string() + "." + std::string(fileExtension(item.fileName)));
    // symlink() does not replace an existing name, so the item's earlier link has to go first.
    // That there was none (ENOENT) is the usual case for a first preview.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(L("Không tạo được liên kết xem trước: %@", errnoText(errno)));
    }
    if (::symlink(item.partPath().c_str(), link.c_str()) != 0) {
        return std::unexpected(L("Không tạo được liên kết xem trước: %@", errnoText(errno)));
    }
    return link;
}

void PreviewWindow::show(const DownloadItem& item) {
    // Qt 6.4's GStreamer backend is the complete one here; an explicit
    // choice keeps a stray plugin from deciding (the user can still override).
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) {
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    }
    QPointer<PreviewView>& window = theWindow();
    const bool created = window.isNull();
    if (created) {
        window = new PreviewView;
    }
    window->setWindowTitle(
        QString::fromStdString(L("Xem trước · %@ (đang tải — xem tới phần đã về)", item.fileName)));
    auto link = privateFolder(paths::runtimeDir());
    // One result carries both steps: a refused folder skips the link, and its text reaches fail()
    // unchanged.
    if (link) {
        link = makeLink(item, *link);
    }
    if (link) {
        window->play(QUrl::fromLocalFile(QString::fromStdString(link->string())));
    } else {
        window->fail(link.error());
    }
    // Centred only when new; a later preview leaves the window where the user put it.
    if (created) {
        if (QScreen* screen = window->screen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
}

QWidget* PreviewWindow::window() {
    return theWindow().data();
}

}  // namespace kesto
