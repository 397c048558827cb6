#pragma once

// The Material 3 colour system: the HCT colour space (hue and chroma of CAM16, tone of L*), tonal palettes and
// the "tonal spot" scheme that derives every colour role from one seed colour. Colours are 0xAARRGGBB values.

#include <QtGlobal>

#include <map>

namespace mcu {

using Argb = quint32;

// A colour in HCT. Built from ARGB (exact) or from hue, chroma and tone, in which case the chroma is reduced
// to the largest one the sRGB gamut holds at that hue and tone.
class Hct {
public:
    static Hct fromArgb(Argb argb) { return Hct(argb); }
    static Hct from(double hue, double chroma, double tone);

    double hue() const { return _hue; }
    double chroma() const { return _chroma; }
    double tone() const { return _tone; }
    Argb toArgb() const { return _argb; }

private:
    explicit Hct(Argb argb);
    Argb _argb;
    double _hue;
    double _chroma;
    double _tone;
};

// L* of an ARGB colour, and the grey of a given L*.
double lstarFromArgb(Argb argb);
Argb argbFromLstar(double lstar);

// Contrast ratio (WCAG) between two tones.
double contrastRatioOfTones(double toneA, double toneB);

// All the colours of one hue and chroma, by tone (0 black .. 100 white).
class TonalPalette {
public:
    static TonalPalette fromHueAndChroma(double hue, double chroma);

    double hue() const { return _hue; }
    double chroma() const { return _chroma; }
    Hct keyColor() const { return _keyColor; }
    Argb tone(double tone) const;

private:
    TonalPalette(double hue, double chroma, Hct keyColor) : _hue(hue), _chroma(chroma), _keyColor(keyColor) {}
    double _hue;
    double _chroma;
    Hct _keyColor;
    mutable std::map<double, Argb> _cache;
};

// The colour roles of a scheme (the fixed-colour roles are left out: nothing here uses them).
struct SchemeColors {
    Argb primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
    Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    Argb error, onError, errorContainer, onErrorContainer;
    Argb surface, onSurface, surfaceDim, surfaceBright;
    Argb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    Argb surfaceVariant, onSurfaceVariant, inverseSurface, inverseOnSurface;
    Argb outline, outlineVariant, shadow, scrim, surfaceTint;
};

// The palettes of the tonal-spot scheme for a seed: primary (seed hue, chroma 36), secondary (16), tertiary
// (hue + 60, 24), neutral (6), neutral variant (8) and error (hue 25, chroma 84).
struct TonalSpotPalettes {
    explicit TonalSpotPalettes(Argb seed);
    Hct source;
    TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
};

// The tonal-spot scheme (Material's 2021 colour rules) for a seed, light or dark, at a contrast level from
// -1 (reduced) over 0 (standard) to 1 (high).
SchemeColors tonalSpotScheme(Argb seed, bool dark, double contrastLevel = 0.0);

} // namespace mcu
