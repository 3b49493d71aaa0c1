#pragma once

#include "dsp/BusCompressor.h"
#include "dsp/BusEq.h"
#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/OutputStage.h"
#include "dsp/PreampStage.h"
#include "dsp/SummingMixer.h"
#include "hosting/PluginSlot.h"

#include <cmath>

namespace zmox
{

/**
    Everything the engine plays by, as one value: the input trim, the tier, each stage's own
    settings and the slots'. The plug-in fills it from its parameters once per block (each row of
    the parameter table names its field here); tools and tests may fill it by hand.
*/
struct RackSettings
{
    double inputTrimDb = 0.0;       // -18..+18
    int quality = 1;                // 0 Eco, 1 Studio, 2 Master
    PreampStage::Settings preamp;
    SlotSettingsArray slots;
    SummingMixer::Settings summing;
    BusEq::Settings busEq;
    BusCompressor::Settings busComp;
    BusSaturation::Settings busSat;
    ConsoleStage::Settings console;
    OutputStage::Settings output;
};

/** Writes a parameter's value, already held within its range, into its field of the settings. */
using SettingWriter = void (*) (RackSettings&, float) noexcept;

namespace settings_fields
{
    // A toggle is on above half way and a choice is its nearest index, as hosts step them.
    inline void assign (bool& field, float value) noexcept     { field = value > 0.5f; }
    inline void assign (int& field, float value) noexcept      { field = (int) std::lround (value); }
    inline void assign (float& field, float value) noexcept    { field = value; }
    inline void assign (double& field, float value) noexcept   { field = value; }

    template <typename T>
    T& follow (T& value) noexcept   { return value; }

    template <typename T, typename Member, typename... Rest>
    auto& follow (T& object, Member member, Rest... rest) noexcept   { return follow (object.*member, rest...); }

    template <auto... Path>
    void write (RackSettings& settings, float value) noexcept   { assign (follow (settings, Path...), value); }

    template <int Slot, auto Member>
    void writeSlot (RackSettings& settings, float value) noexcept   { assign (settings.slots[(size_t) Slot].*Member, value); }
}

/**
    The writer of the field at the end of a path of members: field<&RackSettings::inputTrimDb>,
    field<&RackSettings::busSat, &BusSaturation::Settings::drive>. A path that does not lead to a
    bool, int, float or double fails to build.
*/
template <auto... Path>
inline constexpr SettingWriter field = &settings_fields::write<Path...>;

/** The writer of one field of slot Slot's settings. */
template <int Slot, auto Member>
inline constexpr SettingWriter slotField = &settings_fields::writeSlot<Slot, Member>;

} // namespace zmox
