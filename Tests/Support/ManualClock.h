/*
 * Keeps a time that tests move by hand and a list of scheduled actions. schedule() adds an entry
 * and returns a handle with only a weak reference to it, so destroying the handle cancels the
 * action, and does nothing once it has fired. advance() steps from one due entry to the next and
 * sets the time before each action runs, so actions see their own due time.
 */
#pragma once

#include "Clock.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Time moves only when a test says so; due timers fire in order of their due time.
class ManualClock final : public Clock
{
    struct Entry
    {
        TimePoint due;
        quint64 sequence;
        std::function<void()> action;
        bool cancelled = false;
    };
    class Handle final : public Timer
    {
    public:
        explicit Handle(std::weak_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        ~Handle() override
        {
            if (auto entry = m_entry.lock())
                entry->cancelled = true;
        }

    private:
        std::weak_ptr<Entry> m_entry;
    };

public:
    TimePoint now() const override { return m_now; }
    QDateTime currentDateTime() const override
    {
        return m_wallOrigin.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(m_now - TimePoint{}).count());
    }
    std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> action) override
    {
        auto entry = std::make_shared<Entry>(Entry{m_now + delay, m_sequence++, std::move(action)});
        m_entries.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    void advance(std::chrono::duration<double> by)
    {
        const TimePoint target = m_now + std::chrono::round<Duration>(by);
        for (;;) {
            // Repeated on each pass, because the action just run may have destroyed the handle of
            // another timer.
            std::erase_if(m_entries, [](const auto &e) { return e->cancelled; });
            auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
            });
            if (next == m_entries.end() || (*next)->due > target)
                break;
            // Copied and erased before the call: the action may schedule again, which can
            // reallocate the vector and invalidate the iterator.
            auto entry = *next;
            m_entries.erase(next);
            // Keeps time from running back after a jump: with a timer due at 5 s, jumpTo(10) then
            // advance(1) fires it at 10 s.
            m_now = std::max(m_now, entry->due);
            entry->action();
        }
        m_now = target;
    }
    // Moves time without firing anything, backwards too.
    void jumpTo(std::chrono::duration<double> sinceOrigin)
    {
        m_now = TimePoint{} + std::chrono::round<Duration>(sinceOrigin);
    }
    double seconds() const { return std::chrono::duration<double>(m_now - TimePoint{}).count(); }
    int pendingTimers() const
    {
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return !e->cancelled; }));
    }

private:
    TimePoint m_now{};
    quint64 m_sequence = 0;
    QDateTime m_wallOrigin = QDateTime(QDate(2026, 3, 2), QTime(9, 0));
    std::vector<std::shared_ptr<Entry>> m_entries;
};
