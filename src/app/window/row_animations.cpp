/*
 * Keeps, for each row, the hover fade, the progress bar's easing and the stripe flag, and works
 * out their values for a time the caller passes in. Painting asks hover() and bar() for what to
 * draw, and moving() then names the rows that need another frame. A change of target starts a new
 * tween from the value drawn at that moment, so nothing jumps.
 */
#include "app/window/row_animations.h"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>

namespace kesto {
namespace {

// Rows kept beyond those that move: the ones painted lately. Past this the
// still ones are let go; they show their values at once when seen again.
constexpr size_t kKept = 1024;

}  // namespace

double RowAnimations::easeOut(double t) {
    static const QEasingCurve curve = [] {
        // The usual ease-out: control points (0, 0) and (0.58, 1).
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double RowAnimations::Tween::at(double now) const {
    // A duration of 0 means already at the end, and testing it here also avoids dividing by it.
    if (duration <= 0 || now >= start + duration) {
        return to;
    }
    return from + (to - from) * easeOut((now - start) / duration);
}

RowAnimations::Row& RowAnimations::row(const Uuid& id) {
    return m_rows[id];
}

bool RowAnimations::idle(const Row& row, double now) {
    return !row.stripe && !row.hover.running(now) && !(row.bar && row.bar->running(now));
}

void RowAnimations::setHovered(const std::optional<Uuid>& id, double now) {
    if (id == m_hovered) {
        return;
    }
    auto fade = [&](const Uuid& which, double to) {
        Tween& tween = row(which).hover;
        // The old tween is read before it is replaced, so a pointer that returns in mid-fade goes
        // on from the shown strength.
        tween = Tween{tween.at(now), to, now, kHoverSeconds};
    };
    if (m_hovered) {
        fade(*m_hovered, 0);
    }
    m_hovered = id;
    if (m_hovered) {
        fade(*m_hovered, 1);
    }
}

double RowAnimations::hover(const Uuid& id, double now) const {
    const auto found = m_rows.find(id);
    return found == m_rows.end() ? 0.0 : found->second.hover.at(now);
}

double RowAnimations::bar(const Uuid& id, double value, double now) {
    // Only a new row at the limit triggers the sweep. The hovered row stays even when its fade is
    // over, as its target is 1; moving rows stay too, so the map can grow past the limit.
    if (m_rows.size() >= kKept && !m_rows.contains(id)) {
        std::erase_if(m_rows, [&](const auto& entry) {
            return idle(entry.second, now) && entry.second.hover.to == 0;
        });
    }
    Row& found = row(id);
    if (!found.bar) {
        found.bar = Tween{value, value, now, 0};
    } else if (found.bar->to != value) {
        found.bar = Tween{found.bar->at(now), value, now, kBarSeconds};
    }
    return found.bar->at(now);
}

void RowAnimations::setStripe(const Uuid& id, bool shown) {
    if (shown) {
        row(id).stripe = true;
    } else if (const auto found = m_rows.find(id); found != m_rows.end()) {
        found->second.stripe = false;
    }
}

std::vector<Uuid> RowAnimations::moving(double now) const {
    std::vector<Uuid> out;
    for (const auto& [id, state] : m_rows) {
        if (!idle(state, now)) {
            out.push_back(id);
        }
    }
    return out;
}

void RowAnimations::finish() {
    for (auto& [id, state] : m_rows) {
        // With both ends equal the tween no longer counts as running. Stripes are left on, so
        // moving() still names their rows.
        state.hover = Tween{state.hover.to, state.hover.to, state.hover.start, 0};
        if (state.bar) {
            state.bar = Tween{state.bar->to, state.bar->to, state.bar->start, 0};
        }
    }
}

}  // namespace kesto
