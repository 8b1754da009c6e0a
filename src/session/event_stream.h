#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The events of a session go to every subscriber, in the order they subscribed. A subscription ends when the object
// that subscribe() returned goes; a subscriber that ends its own or another's subscription while an event is being
// delivered gets no further event, that one included.
template <typename Event> class EventStream {
public:
    using Handler = std::function<void(const Event &)>;

private:
    struct Entry {
        Handler handler;
        bool active = true;
    };
    using Entries = std::vector<std::shared_ptr<Entry>>;

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept
            : m_entries(std::move(other.m_entries)), m_entry(std::move(other.m_entry)) {}
        Subscription &operator=(Subscription &&other) noexcept {
            if (this != &other) {
                reset();
                m_entries = std::move(other.m_entries);
                m_entry = std::move(other.m_entry);
            }
            return *this;
        }
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription() { reset(); }

        void reset() {
            if (m_entry)
                m_entry->active = false;
            if (const std::shared_ptr<Entries> entries = m_entries.lock())
                std::erase(*entries, m_entry);
            m_entries.reset();
            m_entry.reset();
        }

    private:
        friend class EventStream;
        Subscription(const std::shared_ptr<Entries> &entries, std::shared_ptr<Entry> entry)
            : m_entries(entries), m_entry(std::move(entry)) {}

        std::weak_ptr<Entries> m_entries;
        std::shared_ptr<Entry> m_entry;
    };

    [[nodiscard]] Subscription subscribe(Handler handler) {
        auto entry = std::make_shared<Entry>(Entry{std::move(handler), true});
        m_entries->push_back(entry);
        return Subscription(m_entries, entry);
    }

    void publish(const Event &event) const {
        const Entries snapshot = *m_entries;
        for (const std::shared_ptr<Entry> &entry : snapshot) {
            if (entry->active)
                entry->handler(event);
        }
    }

private:
    std::shared_ptr<Entries> m_entries = std::make_shared<Entries>();
};
