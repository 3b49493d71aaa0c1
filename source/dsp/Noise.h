#pragma once

#include <cstdint>

namespace zmox
{

/** 32-bit xorshift noise: cheap, deterministic from its seed, and the same on every platform. */
class NoiseSource
{
public:
    /** A seed of 0 would stick at 0 (silence); the users always pass a non-zero seed. */
    void seed (std::uint32_t newSeed) noexcept      { state = newSeed; }

    /** The new state read as a signed 32-bit value; each user scales it to its own level. */
    std::int32_t next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::int32_t> (state);
    }

    std::uint32_t getState() const noexcept         { return state; }

private:
    std::uint32_t state = 12345;
};

} // namespace zmox
