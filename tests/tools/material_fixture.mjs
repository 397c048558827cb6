// Writes the reference colours of the theme's seed as computed by @material/material-color-utilities.
// Run from a folder where that package is installed (0.3.0; 0.4.0 gives the same colours but its modules only
// load through a bundler):
//   (cd /tmp/mcu && npm install @material/material-color-utilities@0.3.0 &&
//    node <repo>/tests/tools/material_fixture.mjs > <repo>/tests/fixtures/material_seed_5B5BF6.json)
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';

const pkg = resolve(process.cwd(), 'node_modules/@material/material-color-utilities/index.js');
const m = await import(pathToFileURL(pkg).href);

const seed = 0xff5b5bf6;
const hex = (argb) => '#' + (argb >>> 0).toString(16).padStart(8, '0').slice(2).toUpperCase();

const source = m.Hct.fromInt(seed);
const tones = [0, 4, 5, 6, 10, 12, 17, 20, 22, 24, 25, 30, 35, 40, 50, 60, 70, 80, 87, 90, 92, 94, 95, 96, 98, 99, 100];
const light = new m.SchemeTonalSpot(source, false, 0.0);
const dark = new m.SchemeTonalSpot(source, true, 0.0);

const paletteOut = (p) => ({
  hue: p.hue,
  chroma: p.chroma,
  keyColor: hex(p.keyColor.toInt()),
  tones: Object.fromEntries(tones.map((t) => [String(t), hex(p.tone(t))])),
});

const roles = [
  'primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer', 'inversePrimary',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'surface', 'onSurface', 'surfaceDim', 'surfaceBright',
  'surfaceContainerLowest', 'surfaceContainerLow', 'surfaceContainer', 'surfaceContainerHigh',
  'surfaceContainerHighest', 'surfaceVariant', 'onSurfaceVariant', 'inverseSurface', 'inverseOnSurface',
  'outline', 'outlineVariant', 'shadow', 'scrim', 'surfaceTint',
];
const schemeOut = (s) => Object.fromEntries(roles.map((r) => [r, hex(s[r])]));

// HCT round trips, also far outside the gamut (the solver's bisection path).
const solved = [];
for (const hue of [0, 27.5, 90, 145, 210.25, 265, 300, 359]) {
  for (const chroma of [0, 8, 36, 80, 150]) {
    for (const tone of [0, 3, 25, 50, 72.5, 98, 100]) {
      solved.push({ hue, chroma, tone, argb: hex(m.Hct.from(hue, chroma, tone).toInt()) });
    }
  }
}
const measured = ['#5B5BF6', '#8B8BFF', '#0EA5E9', '#7C3AED', '#F43F5E', '#000000', '#FFFFFF', '#123456']
  .map((h) => {
    const c = m.Hct.fromInt(parseInt('ff' + h.slice(1), 16));
    return { color: h, hue: c.hue, chroma: c.chroma, tone: c.tone };
  });

const out = {
  seed: hex(seed),
  source: { hue: source.hue, chroma: source.chroma, tone: source.tone },
  palettes: {
    primary: paletteOut(light.primaryPalette),
    secondary: paletteOut(light.secondaryPalette),
    tertiary: paletteOut(light.tertiaryPalette),
    neutral: paletteOut(light.neutralPalette),
    neutralVariant: paletteOut(light.neutralVariantPalette),
    error: paletteOut(light.errorPalette),
  },
  light: schemeOut(light),
  dark: schemeOut(dark),
  solved,
  measured,
};
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
