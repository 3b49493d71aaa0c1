#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zmox
{

/**
    Tells the message thread whether the audio thread may still hold a pointer it
    loaded during a block. The audio thread brackets every block with enter/leave
    (the counter is odd inside a block); an object swapped out of an atomic pointer
    may be freed once the counter has moved on or was even at the swap.

    This keeps the audio thread free of locks and frees: it only loads pointers.
*/
class AudioThreadEpoch
{
public:
    void enter() noexcept   { counter.fetch_add (1, std::memory_order_seq_cst); }
    void leave() noexcept   { counter.fetch_add (1, std::memory_order_seq_cst); }

    std::uint64_t now() const noexcept  { return counter.load (std::memory_order_seq_cst); }

    /** True once no block that may have seen an object retired at `stamp` is still running. */
    bool hasPassed (std::uint64_t stamp) const noexcept
    {
        return (stamp & 1u) == 0 || now() != stamp;
    }

    /** Blocks the calling (non-audio) thread until `stamp` has passed or the wait times out. */
    bool waitUntilPassed (std::uint64_t stamp, int timeoutMs = 200) const
    {
        for (int waited = 0; ! hasPassed (stamp); ++waited)
        {
            if (waited >= timeoutMs * 10)
                return false;
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
        return true;
    }

    struct Scope
    {
        explicit Scope (AudioThreadEpoch& e) noexcept : epoch (e) { epoch.enter(); }
        ~Scope() noexcept { epoch.leave(); }
        AudioThreadEpoch& epoch;
    };

private:
    std::atomic<std::uint64_t> counter { 0 };
};

/**
    An object the audio thread reads through an atomic pointer while the message
    thread replaces it. Replaced objects are kept until the audio thread can no
    longer see them and are then freed on the message thread.
*/
template <typename T>
class PublishedObject
{
public:
    explicit PublishedObject (const AudioThreadEpoch& e) : epoch (e) {}
    ~PublishedObject() { delete live.exchange (nullptr); }

    /** Audio thread, inside a block: the current object or nullptr. */
    T* get() const noexcept   { return live.load (std::memory_order_seq_cst); }

    /** Message thread: installs a new object (or none); the old one is freed by a later collectGarbage. */
    void publish (std::unique_ptr<T> next)
    {
        std::unique_ptr<T> old (live.exchange (next.release(), std::memory_order_seq_cst));
        if (old != nullptr)
            retired.push_back ({ epoch.now(), std::move (old) });
    }

    /**
        Message thread: frees replaced objects that the audio thread can no longer reach.
        stillInUse() names an object the audio thread keeps beyond its blocks, never freed here;
        it is asked after the blocks that could reach a retired object are known to be over, so
        that what those blocks took is in its answer.
    */
    template <typename InUse>
    void collectGarbage (InUse&& stillInUse)
    {
        std::vector<bool> passed;
        passed.reserve (retired.size());
        for (auto& r : retired)
            passed.push_back (epoch.hasPassed (r.stamp));

        const T* inUse = stillInUse();
        size_t index = 0;
        for (auto it = retired.begin(); it != retired.end(); ++index)
            it = passed[index] && it->object.get() != inUse ? retired.erase (it) : it + 1;
    }

    void collectGarbage()   { collectGarbage ([] { return static_cast<const T*> (nullptr); }); }

    /** How many replaced objects wait to be freed. */
    size_t numRetired() const noexcept   { return retired.size(); }

private:
    struct Retired { std::uint64_t stamp; std::unique_ptr<T> object; };

    const AudioThreadEpoch& epoch;
    std::atomic<T*> live { nullptr };
    std::vector<Retired> retired;
};

} // namespace zmox
