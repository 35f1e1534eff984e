#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/support/uuid.h"

namespace kesto {

// What moves in the download rows, per item: the hover highlight fading in
// and out (0.12 s), the progress bar's width easing to each new value
// (0.3 s) and the rows whose bar shows the moving stripe. Times are seconds
// on any clock the caller keeps, so the rules run on virtual time in tests.
// The list repaints only the rows this names, and only while it names any.
class RowAnimations {
  public:
    static constexpr double kHoverSeconds = 0.12;
    static constexpr double kBarSeconds = 0.3;
    // How long after its end a movement still asks for frames.
    static constexpr double kSettle = 0.05;

    // The standard ease-out curve (slow at the end) at t from 0 to 1.
    static double easeOut(double t);

    // The row under the pointer (none: no row); the one before fades out.
    void setHovered(const std::optional<Uuid>& id, double now);
    // How far the hover highlight of a row is shown, 0 to 1.
    double hover(const Uuid& id, double now) const;

    // The fraction of a row's progress bar to draw now when it should
    // show `value`: a bar seen for the first time shows its value at once,
    // a new value is eased to from what was drawn.
    double bar(const Uuid& id, double value, double now);
    // Told for each painted row whether its bar shows the moving stripe.
    void setStripe(const Uuid& id, bool shown);

    // The rows to paint again for the frame at `now`; empty when nothing
    // moves, and the list's timer can stop.
    std::vector<Uuid> moving(double now) const;

    // Every movement at its end now (pictures show where things land).
    void finish();

    // Rows known (tests).
    size_t size() const { return m_rows.size(); }

  private:
    struct Tween {
        double from = 0;
        double to = 0;
        double start = -1e9;
        double duration = 0;
        double at(double now) const;
        // Still to be drawn: until a frame after its end shows the end.
        bool running(double now) const { return from != to && now < start + duration + kSettle; }
    };
    struct Row {
        Tween hover;
        std::optional<Tween> bar;
        bool stripe = false;
    };
    Row& row(const Uuid& id);
    static bool idle(const Row& row, double now);

    std::unordered_map<Uuid, Row> m_rows;
    std::optional<Uuid> m_hovered;
};

}  // namespace kesto
