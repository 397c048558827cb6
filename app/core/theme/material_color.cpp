/*
 * Converts between packed sRGB colours and a hue/chroma/tone model that uses CAM16 hue and chroma
 * with CIE L* as tone, then derives tonal palettes and a full set of scheme role colours from one
 * seed colour. Hct's constructor measures an ARGB value. Hct::from runs the inverse solver: a
 * Newton iteration on J in findResultByJ, with a fallback to bisectToLimit on the sRGB cube's
 * surface when the exact colour is unreachable. TonalPalette caches one ARGB per requested tone,
 * and TonalSpotPalettes builds six palettes from the seed's hue. tonalSpotScheme resolves each
 * role through colorOf and toneOf, which recursively resolve background roles and move tones until
 * the contrast curve for the chosen contrast level is met.
 */
#include "core/theme/material_color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>

namespace mcu {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = 3.14159265358979323846;

// JavaScript's Math.round: halves go up, also below zero. The reference values come from that rounding.
double jsRound(double x) { return std::floor(x + 0.5); }

// Returns -1, 0 or 1, with 0 for both +0.0 and -0.0; a NaN fails both comparisons and yields 1.
double signum(double x) { return x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0); }
// amount 0 gives start and 1 gives stop; amounts outside 0..1 extrapolate.
double lerp(double start, double stop, double amount) { return (1.0 - amount) * start + amount * stop; }
// Argument order is (lo, hi, x), not (x, lo, hi); a NaN x fails both tests and passes through
// unchanged.
double clampDouble(double lo, double hi, double x) { return x < lo ? lo : (x > hi ? hi : x); }
int clampInt(int lo, int hi, int x) { return x < lo ? lo : (x > hi ? hi : x); }

// fmod keeps the sign of its input, so -30 stays -30 and then becomes 330, while 725 becomes 5.
double sanitizeDegrees(double degrees) {
    degrees = std::fmod(degrees, 360.0);
    if (degrees < 0)
        degrees += 360.0;
    return degrees;
}

// Treats m as row-major and returns m times the column vector: output i is the dot product of m's
// row i with the input, whatever the parameter name suggests.
Vec3 matrixMultiply(const Vec3 &row, const Mat3 &m) {
    return {row[0] * m[0][0] + row[1] * m[0][1] + row[2] * m[0][2],
            row[0] * m[1][0] + row[1] * m[1][1] + row[2] * m[1][2],
            row[0] * m[2][0] + row[1] * m[2][1] + row[2] * m[2][2]};
}

// Rows give X, Y and Z from linear sRGB on a 0-100 scale; the middle row is the same luminance
// weighting as kYFromLinrgb.
constexpr Mat3 kSrgbToXyz{{{0.41233895, 0.35762064, 0.18051042},
                           {0.2126, 0.7152, 0.0722},
                           {0.01932141, 0.11916382, 0.95034478}}};
// Reference white with Y = 100, matching the 0-100 scale that linearized produces.
constexpr Vec3 kWhitePointD65{95.047, 100.0, 108.883};

// Assumes 0xAARRGGBB packing; for example, 0xff336699 gives red 0x33 = 51, green 0x66 = 102 and
// blue 0x99 = 153.
int redOf(Argb argb) { return int((argb >> 16) & 0xff); }
int greenOf(Argb argb) { return int((argb >> 8) & 0xff); }
int blueOf(Argb argb) { return int(argb & 0xff); }

// Masks each channel to its low 8 bits and forces alpha to 0xff, so the result is never 0;
// findResultByJ relies on this when it uses 0 as its failure value.
Argb argbFromRgb(int r, int g, int b) {
    return 0xff000000u | (Argb(r & 255) << 16) | (Argb(g & 255) << 8) | Argb(b & 255);
}

// Undoes the sRGB transfer curve and scales the result to 0-100: 0 maps to 0, and 255 maps to 100
// because (1 + 0.055) / 1.055 is 1.
double linearized(int component) {
    const double normalized = component / 255.0;
    if (normalized <= 0.040449936)
        return normalized / 12.92 * 100.0;
    return std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// Inverse of linearized, with rounding and clamping to 0..255, so slightly out-of-range inputs
// such as 100.01 or small negatives still give a valid byte. Example: 100 gives 1.0, times 255,
// which is 255.
int delinearized(double component) {
    const double normalized = component / 100.0;
    double d = 0.0;
    if (normalized <= 0.0031308)
        d = normalized * 12.92;
    else
        d = 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    return clampInt(0, 255, int(jsRound(d * 255.0)));
}

// Each channel is converted on its own, so a point slightly outside the cube is clipped per
// channel rather than projected onto the cube.
Argb argbFromLinrgb(const Vec3 &linrgb) {
    return argbFromRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

Vec3 xyzFromArgb(Argb argb) {
    return matrixMultiply({linearized(redOf(argb)), linearized(greenOf(argb)), linearized(blueOf(argb))},
                          kSrgbToXyz);
}

// CIE L* forward companding with the exact rational constants e = 216/24389 and kappa = 24389/27;
// below e the linear segment avoids the infinite slope of the cube root at 0.
double labF(double t) {
    const double e = 216.0 / 24389.0;
    const double kappa = 24389.0 / 27.0;
    return t > e ? std::pow(t, 1.0 / 3.0) : (kappa * t + 16) / 116;
}

// Inverse of labF; the branch is chosen by comparing ft cubed against the same threshold e.
double labInvf(double ft) {
    const double e = 216.0 / 24389.0;
    const double kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// Example: L* 50 gives (50 + 16) / 116 = 0.569, which cubed is 0.184, so Y is about 18.42; L* 100
// gives exactly Y 100.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

// ---- CAM16 under the default viewing conditions ----

struct ViewingConditions {
    // Cached CAM16 parameters. n is background Y over white Y, aw is the achromatic response of
    // white, nbb and ncb are the induction factors, c and nc are the surround factors, rgbD holds
    // the per-channel adaptation gains, fl is the luminance adaptation factor with fLRoot its
    // fourth root, and z is the exponent factor used for J.
    double n, aw, nbb, ncb, c, nc;
    Vec3 rgbD;
    double fl, fLRoot, z;
};

ViewingConditions makeDefaultViewingConditions() {
    const Vec3 &xyz = kWhitePointD65;
    const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    const double surround = 2.0;
    const double rW = xyz[0] * 0.401288 + xyz[1] * 0.650173 + xyz[2] * -0.051461;
    const double gW = xyz[0] * -0.250268 + xyz[1] * 1.204414 + xyz[2] * 0.045854;
    const double bW = xyz[0] * -0.002079 + xyz[1] * 0.048952 + xyz[2] * 0.953127;
    const double f = 0.8 + surround / 10.0;
    const double c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    // The degree of adaptation d is clamped to 0..1; rgbD then blends full adaptation (100 divided
    // by the white's response) with none (1) in proportion to d.
    d = d > 1.0 ? 1.0 : (d < 0.0 ? 0.0 : d);
    const double nc = f;
    const Vec3 rgbD{d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    const double n = yFromLstar(backgroundLstar) / xyz[1];
    const double z = 1.48 + std::sqrt(n);
    const double nbb = 0.725 / std::pow(n, 0.2);
    const double ncb = nbb;
    const Vec3 rgbAFactors{std::pow((fl * rgbD[0] * rW) / 100.0, 0.42), std::pow((fl * rgbD[1] * gW) / 100.0, 0.42),
                           std::pow((fl * rgbD[2] * bW) / 100.0, 0.42)};
    const Vec3 rgbA{(400.0 * rgbAFactors[0]) / (rgbAFactors[0] + 27.13),
                    (400.0 * rgbAFactors[1]) / (rgbAFactors[1] + 27.13),
                    (400.0 * rgbAFactors[2]) / (rgbAFactors[2] + 27.13)};
    const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
    // Aggregate initialisation, so the value order must match the struct's field order; fLRoot is
    // computed inline here.
    return {n, aw, nbb, ncb, c, nc, rgbD, fl, std::pow(fl, 0.25), z};
}

// A function-local static, built once on the first call; C++ makes concurrent first calls wait for
// that single initialisation.
const ViewingConditions &defaultViewingConditions() {
    static const ViewingConditions vc = makeDefaultViewingConditions();
    return vc;
}

// Hue (degrees) and chroma of an ARGB colour in CAM16.
std::pair<double, double> cam16HueChroma(Argb argb) {
    // Repeats the forward CAM16 path inline: linear RGB to XYZ, XYZ to cone space, adaptation by
    // rgbD, then the nonlinear response, keeping only hue and chroma.
    const ViewingConditions &vc = defaultViewingConditions();
    const double redL = linearized(redOf(argb));
    const double greenL = linearized(greenOf(argb));
    const double blueL = linearized(blueOf(argb));
    const double x = 0.41233895 * redL + 0.35762064 * greenL + 0.18051042 * blueL;
    const double y = 0.2126 * redL + 0.7152 * greenL + 0.0722 * blueL;
    const double z = 0.01932141 * redL + 0.11916382 * greenL + 0.95034478 * blueL;
    const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
    const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
    const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
    const double rD = vc.rgbD[0] * rC;
    const double gD = vc.rgbD[1] * gC;
    const double bD = vc.rgbD[2] * bC;
    // abs and signum keep the compressive response odd-symmetric, because pow of a negative base
    // with exponent 0.42 would give NaN.
    const double rAF = std::pow((vc.fl * std::abs(rD)) / 100.0, 0.42);
    const double gAF = std::pow((vc.fl * std::abs(gD)) / 100.0, 0.42);
    const double bAF = std::pow((vc.fl * std::abs(bD)) / 100.0, 0.42);
    const double rA = (signum(rD) * 400.0 * rAF) / (rAF + 27.13);
    const double gA = (signum(gD) * 400.0 * gAF) / (gAF + 27.13);
    const double bA = (signum(bD) * 400.0 * bAF) / (bAF + 27.13);
    // a and b are the red-green and yellow-blue opponent axes; u enters the chroma denominator and
    // p2 the achromatic response.
    const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
    const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
    const double atanDegrees = (std::atan2(b, a) * 180.0) / kPi;
    const double hue = sanitizeDegrees(atanDegrees);
    // ac is the achromatic response; J is its ratio to the white's response aw raised to c * z, so
    // white maps to J = 100.
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    const double huePrime = hue < 20.14 ? hue + 360 : hue;
    const double eHue = 0.25 * (std::cos((huePrime * kPi) / 180.0 + 2.0) + 3.8);
    const double p1 = (50000.0 / 13.0) * eHue * vc.nc * vc.ncb;
    // t divides the opponent magnitude by u + 0.305; chroma then scales alpha by sqrt(J / 100), so
    // a colour with J = 0 has chroma 0.
    const double t = (p1 * std::sqrt(a * a + b * b)) / (u + 0.305);
    const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double chroma = alpha * std::sqrt(j / 100.0);
    return {hue, chroma};
}

// ---- Solving hue, chroma and tone back to sRGB ----

constexpr Mat3 kScaledDiscountFromLinrgb{{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                          {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                          {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
// Used in the opposite direction from kScaledDiscountFromLinrgb: findResultByJ maps the recovered
// cone responses back through it to linear RGB on the 0-100 scale.
constexpr Mat3 kLinrgbFromScaledDiscount{{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                          {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                          {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};
constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};
// Indexed by plane numbers 0..254 from criticalPlaneBelow and criticalPlaneAbove; bisectToLimit
// uses an entry as a linear-RGB coordinate along one axis, and the entries increase with the
// index.
constexpr double kCriticalPlanes[255] = {
    0.015176349177441876, 0.045529047532325624, 0.07588174588720938, 0.10623444424209313,
    0.13658714259697685, 0.16693984095186062, 0.19729253930674434, 0.2276452376616281, 0.2579979360165119,
    0.28835063437139563, 0.3188300904430532, 0.350925934958123, 0.3848314933096426, 0.42057480301049466,
    0.458183274052838, 0.4976837250274023, 0.5391024159806381, 0.5824650784040898, 0.6277969426914107,
    0.6751227633498623, 0.7244668422128921, 0.775853049866786, 0.829304845476233, 0.8848452951698498,
    0.942497089126609, 1.0022825574869039, 1.0642236851973577, 1.1283421258858297, 1.1946592148522128,
    1.2631959812511864, 1.3339731595349034, 1.407011200216447, 1.4823302800086415, 1.5599503113873272,
    1.6398909516233677, 1.7221716113234105, 1.8068114625156377, 1.8938294463134073, 1.9832442801866852,
    2.075074464868551, 2.1693382909216234, 2.2660538449872063, 2.36523901573795, 2.4669114995532007,
    2.5710888059345764, 2.6777882626779785, 2.7870270208169257, 2.898822059350997, 3.0131901897720907,
    3.1301480604002863, 3.2497121605402226, 3.3718988244681087, 3.4967242352587946, 3.624204428461639,
    3.754355295633311, 3.887192587735158, 4.022731918402185, 4.160988767090289, 4.301978482107941,
    4.445716283538092, 4.592217266055746, 4.741496401646282, 4.893568542229298, 5.048448422192488,
    5.20615066083972, 5.3666897647573375, 5.5300801301023865, 5.696336044816294, 5.865471690767354,
    6.037501145825082, 6.212438385869475, 6.390297286737924, 6.571091626112461, 6.7548350853498045,
    6.941541251256611, 7.131223617812143, 7.323895587840543, 7.5195704746346665, 7.7182615035334345,
    7.919981813454504, 8.124744458384042, 8.332562408825165, 8.543448553206703, 8.757415699253682,
    8.974476575321063, 9.194643831691977, 9.417930041841839, 9.644347703669503, 9.873909240696694,
    10.106627003236781, 10.342513269534024, 10.58158024687427, 10.8238400726681, 11.069304815507364,
    11.317986476196008, 11.569896988756009, 11.825048221409341, 12.083451977536606, 12.345119996613247,
    12.610063955123938, 12.878295467455942, 13.149826086772048, 13.42466730586372, 13.702830557985108,
    13.984327217668513, 14.269168601521828, 14.55736596900856, 14.848930523210871, 15.143873411576273,
    15.44220572664832, 15.743938506781891, 16.04908273684337, 16.35764934889634, 16.66964922287304,
    16.985093187232053, 17.30399201960269, 17.62635644741625, 17.95219714852476, 18.281524751807332,
    18.614349837764564, 18.95068293910138, 19.290534541298456, 19.633915083172692, 19.98083495742689,
    20.331304511189067, 20.685334046541502, 21.042933821039977, 21.404114048223256, 21.76888489811322,
    22.137256497705877, 22.50923893145328, 22.884842241736916, 23.264076429332462, 23.6469514538663,
    24.033477234264016, 24.42366364919083, 24.817520537484558, 25.21505769858089, 25.61628489293138,
    26.021211842414342, 26.429848230738664, 26.842203703840827, 27.258287870275353, 27.678110301598522,
    28.10168053274597, 28.529008062403893, 28.96010235337422, 29.39497283293396, 29.83362889318845,
    30.276079891419332, 30.722335150426627, 31.172403958865512, 31.62629557157785, 32.08401920991837,
    32.54558406207592, 33.010999283389665, 33.4802739966603, 33.953417292456834, 34.430438229418264,
    34.911345834551085, 35.39614910352207, 35.88485700094671, 36.37747846067349, 36.87402238606382,
    37.37449765026789, 37.87891309649659, 38.38727753828926, 38.89959975977785, 39.41588851594697,
    39.93615253289054, 40.460400508064545, 40.98864111053629, 41.520882981230194, 42.05713473317016,
    42.597404951718396, 43.141702194811224, 43.6900349931913, 44.24241185063697, 44.798841244188324,
    45.35933162437017, 45.92389141541209, 46.49252901546552, 47.065252796817916, 47.64207110610409,
    48.22299226451468, 48.808024568002054, 49.3971762874833, 49.9904556690408, 50.587870934119984,
    51.189430279724725, 51.79514187861014, 52.40501387947288, 53.0190544071392, 53.637271562750364,
    54.259673423945976, 54.88626804504493, 55.517063457223934, 56.15206766869424, 56.79128866487574,
    57.43473440856916, 58.08241284012621, 58.734331877617365, 59.39049941699807, 60.05092333227251,
    60.715611475655585, 61.38457167773311, 62.057811747619894, 62.7353394731159, 63.417162620860914,
    64.10328893648692, 64.79372614476921, 65.48848194977529, 66.18756403501224, 66.89098006357258,
    67.59873767827808, 68.31084450182222, 69.02730813691093, 69.74813616640164, 70.47333615344107,
    71.20291564160104, 71.93688215501312, 72.67524319850172, 73.41800625771542, 74.16517879925733,
    74.9167682708136, 75.67278210128072, 76.43322770089146, 77.1981124613393, 77.96744375590167,
    78.74122893956174, 79.51947534912904, 80.30219030335869, 81.08938110306934, 81.88105503125999,
    82.67721935322541, 83.4778813166706, 84.28304815182372, 85.09272707154808, 85.90692527145302,
    86.72564993000343, 87.54890820862819, 88.3767072518277, 89.2090541872801, 90.04595612594655,
    90.88742016217518, 91.73345337380438, 92.58406282226491, 93.43925555268066, 94.29903859396902,
    95.16341895893969, 96.03240364439274, 96.9059996312159, 97.78421388448044, 98.6670533535366,
    99.55452497210776
};

// Adds 8pi before fmod, so any input down to -8pi comes out in [0, 2pi); areInCyclicOrder only
// passes differences of hue angles, which are well inside that range.
double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }

// Same curve as delinearized but on a 0-255 scale with no rounding or clamping, so bisectToLimit
// can compare fractional values against plane numbers.
double trueDelinearized(double component) {
    const double normalized = component / 100.0;
    double d = 0.0;
    if (normalized <= 0.0031308)
        d = normalized * 12.92;
    else
        d = 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    return d * 255.0;
}

// Unlike the inline path in cam16HueChroma, no fl / 100 factor is applied here, so that scaling
// has to be built into kScaledDiscountFromLinrgb already; the sign of the input is kept.
double chromaticAdaptation(double component) {
    const double af = std::pow(std::abs(component), 0.42);
    return signum(component) * 400.0 * af / (af + 27.13);
}

// Returns the CAM16 hue angle in radians in [-pi, pi], not in degrees; the bisection compares it
// with targetHue through areInCyclicOrder.
double hueOf(const Vec3 &linrgb) {
    const Vec3 scaled = matrixMultiply(linrgb, kScaledDiscountFromLinrgb);
    const double rA = chromaticAdaptation(scaled[0]);
    const double gA = chromaticAdaptation(scaled[1]);
    const double bA = chromaticAdaptation(scaled[2]);
    const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    return std::atan2(b, a);
}

// True when, going counterclockwise from a, b is reached before c. Example: a = 0.1, b = 0.5, c =
// 1.0 gives 0.4 < 0.9, which is true; swapping b and c gives false.
bool areInCyclicOrder(double a, double b, double c) {
    return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}

// Fraction of the way from source to target at which mid lies. It divides by zero when source
// equals target, which bisectToLimit avoids by skipping axes whose ends are equal.
double intercept(double source, double mid, double target) { return (mid - source) / (target - source); }

Vec3 lerpPoint(const Vec3 &source, double t, const Vec3 &target) {
    return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
            source[2] + (target[2] - source[2]) * t};
}

// Returns the point on the segment from source to target whose coordinate on the given axis equals
// coordinate.
Vec3 setCoordinate(const Vec3 &source, double coordinate, const Vec3 &target, int axis) {
    return lerpPoint(source, intercept(source[axis], coordinate, target[axis]), target);
}

// Bounds are inclusive, so points lying exactly on a cube face count as inside.
bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// Returns the n-th of 12 points where the plane of constant Y meets the edges of the RGB cube, or
// (-1, -1, -1) when that edge misses the plane. n 0-3 fix green and blue at 0 or 100 and solve for
// red, 4-7 fix blue and red, and 8-11 fix red and green; for example, n = 2 sets green to 100 and
// blue to 0.
Vec3 nthVertex(double y, int n) {
    const double kR = kYFromLinrgb[0];
    const double kG = kYFromLinrgb[1];
    const double kB = kYFromLinrgb[2];
    const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
    const double coordB = n % 2 == 0 ? 0.0 : 100.0;
    if (n < 4) {
        const double g = coordA, b = coordB;
        const double r = (y - g * kG - b * kB) / kR;
        return isBounded(r) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
    }
    if (n < 8) {
        const double b = coordA, r = coordB;
        const double g = (y - r * kR - b * kB) / kG;
        return isBounded(g) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
    }
    const double r = coordA, g = coordB;
    const double b = (y - r * kR - g * kG) / kB;
    return isBounded(b) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
}

// Walks the cube-edge points at luminance y and narrows them to two whose hues bracket targetHue;
// a negative first coordinate marks an edge that misses the plane.
std::pair<Vec3, Vec3> bisectToSegment(double y, double targetHue) {
    Vec3 left{-1.0, -1.0, -1.0};
    Vec3 right = left;
    double leftHue = 0.0, rightHue = 0.0;
    bool initialized = false, uncut = true;
    for (int n = 0; n < 12; n++) {
        const Vec3 mid = nthVertex(y, n);
        if (mid[0] < 0)
            continue;
        const double midHue = hueOf(mid);
        // The first valid point seeds both ends. The second always replaces one end because uncut
        // is still true. After that, a point counts only when its hue lies between leftHue and
        // rightHue.
        if (!initialized) {
            left = right = mid;
            leftHue = rightHue = midHue;
            initialized = true;
            continue;
        }
        if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
            uncut = false;
            // Keeps whichever half of the arc contains targetHue.
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rightHue = midHue;
            } else {
                left = mid;
                leftHue = midHue;
            }
        }
    }
    return {left, right};
}

Vec3 midpoint(const Vec3 &a, const Vec3 &b) { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; }
// Plane numbers are offset by half a step: a 0-255 value of 3.7 gives plane 3 below and plane 4
// above, and an exact 4.5 gives 4 for both.
int criticalPlaneBelow(double x) { return int(std::floor(x - 0.5)); }
int criticalPlaneAbove(double x) { return int(std::ceil(x - 0.5)); }

// Refines the bracketing segment one axis at a time. For each axis on which the two ends differ,
// it bisects over plane numbers, moves one end to the point whose coordinate is the
// kCriticalPlanes entry midway between them, and keeps the half that contains targetHue. The
// midpoint of the final ends is the result.
Vec3 bisectToLimit(double y, double targetHue) {
    auto [left, right] = bisectToSegment(y, targetHue);
    double leftHue = hueOf(left);
    for (int axis = 0; axis < 3; axis++) {
        if (left[axis] == right[axis])
            continue;
        // Both branches below overwrite these values; choosing floor or ceil by direction keeps
        // the plane range inside the segment along this axis.
        int lPlane = -1, rPlane = 255;
        if (left[axis] < right[axis]) {
            lPlane = criticalPlaneBelow(trueDelinearized(left[axis]));
            rPlane = criticalPlaneAbove(trueDelinearized(right[axis]));
        } else {
            lPlane = criticalPlaneAbove(trueDelinearized(left[axis]));
            rPlane = criticalPlaneBelow(trueDelinearized(right[axis]));
        }
        // Eight halvings shrink any range within 0..255 to two adjacent planes.
        for (int i = 0; i < 8; i++) {
            if (std::abs(rPlane - lPlane) <= 1)
                break;
            // Takes the floor of the true average, so a negative sum rounds down rather than
            // toward zero as integer division would.
            const int mPlane = int(std::floor((lPlane + rPlane) / 2.0));
            const Vec3 mid = setCoordinate(left, kCriticalPlanes[mPlane], right, axis);
            const double midHue = hueOf(mid);
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rPlane = mPlane;
            } else {
                left = mid;
                // Only leftHue needs tracking, because the test asks whether targetHue lies on the
                // arc from left to mid.
                leftHue = midHue;
                lPlane = mPlane;
            }
        }
    }
    return midpoint(left, right);
}

// Inverse of chromaticAdaptation. The max with 0 keeps the pow base non-negative when a magnitude
// of 400 or more would make the denominator zero or negative.
double inverseChromaticAdaptation(double adapted) {
    const double adaptedAbs = std::abs(adapted);
    const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
    return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Seeks the colour with the given hue, chroma and Y by Newton iteration on J, starting from J = 11
// sqrt(Y). It returns 0 when a candidate has a negative channel or non-positive Y, or when the
// final candidate has a channel above 100.01, so the caller can fall back to the cube's surface; a
// found colour always has alpha 0xff and so is never 0.
Argb findResultByJ(double hueRadians, double chroma, double y) {
    double j = std::sqrt(y) * 11.0;
    const ViewingConditions &vc = defaultViewingConditions();
    const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double hSin = std::sin(hueRadians);
    const double hCos = std::cos(hueRadians);
    for (int round = 0; round < 5; round++) {
        const double jNormalized = j / 100.0;
        // Zero chroma or zero J gives alpha 0, which avoids dividing by sqrt(0).
        const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
        const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
        const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
        const double p2 = ac / vc.nbb;
        // gamma is the opponent magnitude that matches the target chroma at this J; a and b then
        // point it along the hue angle.
        const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
        const double a = gamma * hCos;
        const double b = gamma * hSin;
        // Inverts the forward opponent equations to recover the three adapted cone responses.
        const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
        const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
        const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
        const Vec3 linrgb = matrixMultiply(
            {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA), inverseChromaticAdaptation(bA)},
            kLinrgbFromScaledDiscount);
        if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0)
            return 0;
        const double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
        if (fnj <= 0)
            return 0;
        // Stops when Y is within 0.002 of the target or at the fifth round, whichever comes first;
        // the 100.01 limit leaves slack for rounding before delinearized clamps to 255.
        if (round == 4 || std::abs(fnj - y) < 0.002) {
            if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01)
                return 0;
            return argbFromLinrgb(linrgb);
        }
        // Newton's method on J, using 2 * sqrt(J) as the derivative of Y.
        j = j - (fnj - y) * j / (2 * fnj);
    }
    return 0;
}

// Near-zero chroma, or a tone at either extreme, returns the grey of that L*. Otherwise it tries
// the exact solve and, if that fails, returns the colour bisectToLimit finds on the cube's surface
// at that hue and Y.
Argb solveToArgb(double hueDegrees, double chroma, double lstar) {
    if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999)
        return argbFromLstar(lstar);
    hueDegrees = sanitizeDegrees(hueDegrees);
    const double hueRadians = hueDegrees / 180 * kPi;
    const double y = yFromLstar(lstar);
    const Argb exact = findResultByJ(hueRadians, chroma, y);
    if (exact != 0)
        return exact;
    return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

// ---- Contrast between tones ----

double ratioOfYs(double y1, double y2) {
    // Symmetric in its arguments, and the +5 offsets keep black finite: Y 100 against Y 0 gives
    // 105 / 5 = 21.
    const double lighter = y1 > y2 ? y1 : y2;
    const double darker = (lighter == y2) ? y1 : y2;
    return (lighter + 5.0) / (darker + 5.0);
}

// The lighter / darker tone with the given contrast to tone, or -1 when there is none.
double lighterTone(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0)
        return -1.0;
    const double darkY = yFromLstar(tone);
    const double lightY = ratio * (darkY + 5.0) - 5.0;
    const double realContrast = ratioOfYs(lightY, darkY);
    // Rejects only when the achieved ratio falls short by more than 0.04, which tolerates rounding
    // in the round trip.
    if (realContrast < ratio && std::abs(realContrast - ratio) > 0.04)
        return -1;
    // Adds a margin of 0.4 L* beyond the computed tone, in the lighter direction.
    const double value = lstarFromY(lightY) + 0.4;
    return value < 0 || value > 100 ? -1 : value;
}

// Example: tone 50 with ratio 4.5 gives a dark Y of 23.42 / 4.5 - 5 = 0.204. That is below the
// cube-root threshold, so L* is about 1.84, and subtracting 0.4 gives about 1.44.
double darkerTone(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0)
        return -1.0;
    const double lightY = yFromLstar(tone);
    const double darkY = ((lightY + 5.0) / ratio) - 5.0;
    const double realContrast = ratioOfYs(lightY, darkY);
    if (realContrast < ratio && std::abs(realContrast - ratio) > 0.04)
        return -1;
    const double value = lstarFromY(darkY) - 0.4;
    return value < 0 || value > 100 ? -1 : value;
}

// Falls back to white (100) when no lighter tone reaches the ratio, so the result always lies in
// 0..100.
double lighterUnsafe(double tone, double ratio) {
    const double safe = lighterTone(tone, ratio);
    return safe < 0.0 ? 100.0 : safe;
}

// Falls back to black (0) in the same way.
double darkerUnsafe(double tone, double ratio) {
    const double safe = darkerTone(tone, ratio);
    return safe < 0.0 ? 0.0 : safe;
}

// Rounds first, so 59.6 counts as 60 and prefers a dark foreground, while 59.4 prefers a light
// one.
bool tonePrefersLightForeground(double tone) { return jsRound(tone) < 60.0; }

// On a background that prefers light text, it returns the darker candidate only when the lighter
// one misses the ratio, is strictly worse than the darker one, and the two are not both short by
// nearly the same amount. Otherwise it returns the darker candidate unless that one misses the
// ratio and the lighter one is strictly better.
double foregroundTone(double bgTone, double ratio) {
    const double lighter = lighterUnsafe(bgTone, ratio);
    const double darker = darkerUnsafe(bgTone, ratio);
    const double lighterRatio = contrastRatioOfTones(lighter, bgTone);
    const double darkerRatio = contrastRatioOfTones(darker, bgTone);
    if (tonePrefersLightForeground(bgTone)) {
        const bool negligible =
            std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
        return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighter : darker;
    }
    return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

// ---- Dynamic colours: each role's tone, constrained by contrast to its background ----

struct ContrastCurve {
    // Required contrast ratios at contrast levels -1, 0, 0.5 and 1.
    double low, normal, medium, high;
    // Piecewise linear in the level and clamped at both ends. Example with {4.5, 7, 11, 21}: level
    // -0.5 gives 5.75, level 0.25 gives 9, and any level at or above 1 gives 21.
    double get(double level) const {
        if (level <= -1.0)
            return low;
        if (level < 0.0)
            return lerp(low, normal, (level - (-1)) / 1);
        if (level < 0.5)
            return lerp(normal, medium, (level - 0) / 0.5);
        if (level < 1.0)
            return lerp(medium, high, (level - 0.5) / 0.5);
        return high;
    }
};

// Every colour a scheme produces; colorOf gives each one its palette, tone rule and contrast
// constraints.
enum class Role {
    surface, surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
    surfaceContainerHigh, surfaceContainerHighest, onSurface, surfaceVariant, onSurfaceVariant, inverseSurface,
    inverseOnSurface, outline, outlineVariant, shadow, scrim, surfaceTint, primary, onPrimary, primaryContainer,
    onPrimaryContainer, inversePrimary, secondary, onSecondary, secondaryContainer, onSecondaryContainer,
    tertiary, onTertiary, tertiaryContainer, onTertiaryContainer, error, onError, errorContainer,
    onErrorContainer
};

enum class PaletteKind { primary, secondary, tertiary, neutral, neutralVariant, error };

// Holds the palettes by reference, so the TonalSpotPalettes must outlive any Scheme built on it;
// reading colours through palette() also fills each palette's tone cache.
struct Scheme {
    const TonalSpotPalettes &palettes;
    bool isDark;
    double contrastLevel;

    const TonalPalette &palette(PaletteKind kind) const {
        switch (kind) {
        case PaletteKind::primary: return palettes.primary;
        case PaletteKind::secondary: return palettes.secondary;
        case PaletteKind::tertiary: return palettes.tertiary;
        case PaletteKind::neutral: return palettes.neutral;
        case PaletteKind::neutralVariant: return palettes.neutralVariant;
        case PaletteKind::error: return palettes.error;
        }
        return palettes.neutral;
    }
};

// Ties two roles so their tones stay at least delta apart; toneOf treats roleA as the nearer one.
struct ToneDeltaPair {
    Role roleA, roleB;
    double delta;
};

struct DynamicColor {
    Role role;
    PaletteKind palette;
    // Base tone for the scheme before any contrast adjustment.
    std::function<double(const Scheme &)> tone;
    // Background roles get the 50-59 tone avoidance in toneOf.
    bool isBackground = false;
    // Role whose resolved tone this colour must contrast against; when it is absent, toneOf
    // returns the base tone unchanged.
    std::optional<Role> background;
    std::optional<ContrastCurve> contrastCurve;
    std::optional<ToneDeltaPair> toneDeltaPair; // always "nearer", never "stay together" in this scheme
};

// Dark schemes measure contrast against surfaceBright and light schemes against surfaceDim.
std::optional<Role> highestSurface(const Scheme &s) { return s.isDark ? Role::surfaceBright : Role::surfaceDim; }

// Builds the rule for one role: which palette it draws from, how its base tone depends on the dark
// flag and the contrast level, and what it must contrast with. A fresh object is built on every
// call, including each recursive call from toneOf.
DynamicColor colorOf(Role role, const Scheme &s) {
    using P = PaletteKind;
    // The inner lambdas capture their tones and curves by value, so the returned std::function
    // holds no reference to this call's locals even though the outer helpers capture by reference.
    auto fixed = [](double dark, double light) {
        return [=](const Scheme &sc) { return sc.isDark ? dark : light; };
    };
    auto curve = [&](double dark, ContrastCurve light) {
        return [=](const Scheme &sc) { return sc.isDark ? dark : light.get(sc.contrastLevel); };
    };
    auto curveDark = [&](ContrastCurve dark, double light) {
        return [=](const Scheme &sc) { return sc.isDark ? dark.get(sc.contrastLevel) : light; };
    };
    auto curves = [&](ContrastCurve dark, ContrastCurve light) {
        return [=](const Scheme &sc) { return (sc.isDark ? dark : light).get(sc.contrastLevel); };
    };
    // Ratios at contrast levels -1, 0, 0.5 and 1; for example, accentCurve asks for 4.5:1 at level
    // 0 and 7:1 from level 0.5 up.
    const ContrastCurve onCurve{4.5, 7, 11, 21};
    const ContrastCurve accentCurve{3, 4.5, 7, 7};
    const ContrastCurve containerCurve{1, 1, 3, 4.5};
    const ContrastCurve onContainerCurve{3, 4.5, 7, 11};
    switch (role) {
    // Brace order follows DynamicColor's fields: role, palette, tone, isBackground, background,
    // contrastCurve, toneDeltaPair; trailing fields left out stay empty.
    case Role::surface: return {role, P::neutral, fixed(6, 98), true};
    case Role::surfaceDim: return {role, P::neutral, curve(6, {87, 87, 80, 75}), true};
    case Role::surfaceBright: return {role, P::neutral, curveDark({24, 24, 29, 34}, 98), true};
    case Role::surfaceContainerLowest: return {role, P::neutral, curveDark({4, 4, 2, 0}, 100), true};
    case Role::surfaceContainerLow: return {role, P::neutral, curves({10, 10, 11, 12}, {96, 96, 96, 95}), true};
    case Role::surfaceContainer: return {role, P::neutral, curves({12, 12, 16, 20}, {94, 94, 92, 90}), true};
    case Role::surfaceContainerHigh: return {role, P::neutral, curves({17, 17, 21, 25}, {92, 92, 88, 85}), true};
    case Role::surfaceContainerHighest:
        return {role, P::neutral, curves({22, 22, 26, 30}, {90, 90, 84, 80}), true};
    case Role::onSurface: return {role, P::neutral, fixed(90, 10), false, highestSurface(s), onCurve};
    case Role::surfaceVariant: return {role, P::neutralVariant, fixed(30, 90), true};
    case Role::onSurfaceVariant:
        return {role, P::neutralVariant, fixed(80, 30), false, highestSurface(s), onContainerCurve};
    case Role::inverseSurface: return {role, P::neutral, fixed(90, 20), true};
    case Role::inverseOnSurface: return {role, P::neutral, fixed(20, 95), false, Role::inverseSurface, onCurve};
    case Role::outline:
        return {role, P::neutralVariant, fixed(60, 50), false, highestSurface(s), ContrastCurve{1.5, 3, 4.5, 7}};
    case Role::outlineVariant:
        return {role, P::neutralVariant, fixed(30, 80), false, highestSurface(s), containerCurve};
    case Role::shadow:
    // With no background or curve, toneOf returns tone 0 unchanged in both modes.
    case Role::scrim: return {role, P::neutral, fixed(0, 0)};
    case Role::surfaceTint: return {role, P::primary, fixed(80, 40), true};
    case Role::primary:
        // primary and primaryContainer name the same pair with the container first, so the pair
        // looks the same whichever of the two is resolved.
        return {role, P::primary, fixed(80, 40), true, highestSurface(s), accentCurve,
                ToneDeltaPair{Role::primaryContainer, Role::primary, 10}};
    case Role::onPrimary: return {role, P::primary, fixed(20, 100), false, Role::primary, onCurve};
    case Role::primaryContainer:
        return {role, P::primary, fixed(30, 90), true, highestSurface(s), containerCurve,
                ToneDeltaPair{Role::primaryContainer, Role::primary, 10}};
    case Role::onPrimaryContainer:
        return {role, P::primary, fixed(90, 30), false, Role::primaryContainer, onContainerCurve};
    case Role::inversePrimary: return {role, P::primary, fixed(40, 80), false, Role::inverseSurface, accentCurve};
    case Role::secondary:
        return {role, P::secondary, fixed(80, 40), true, highestSurface(s), accentCurve,
                ToneDeltaPair{Role::secondaryContainer, Role::secondary, 10}};
    case Role::onSecondary: return {role, P::secondary, fixed(20, 100), false, Role::secondary, onCurve};
    case Role::secondaryContainer:
        return {role, P::secondary, fixed(30, 90), true, highestSurface(s), containerCurve,
                ToneDeltaPair{Role::secondaryContainer, Role::secondary, 10}};
    case Role::onSecondaryContainer:
        return {role, P::secondary, fixed(90, 30), false, Role::secondaryContainer, onContainerCurve};
    case Role::tertiary:
        return {role, P::tertiary, fixed(80, 40), true, highestSurface(s), accentCurve,
                ToneDeltaPair{Role::tertiaryContainer, Role::tertiary, 10}};
    case Role::onTertiary: return {role, P::tertiary, fixed(20, 100), false, Role::tertiary, onCurve};
    case Role::tertiaryContainer:
        return {role, P::tertiary, fixed(30, 90), true, highestSurface(s), containerCurve,
                ToneDeltaPair{Role::tertiaryContainer, Role::tertiary, 10}};
    case Role::onTertiaryContainer:
        return {role, P::tertiary, fixed(90, 30), false, Role::tertiaryContainer, onContainerCurve};
    case Role::error:
        return {role, P::error, fixed(80, 40), true, highestSurface(s), accentCurve,
                ToneDeltaPair{Role::errorContainer, Role::error, 10}};
    case Role::onError: return {role, P::error, fixed(20, 100), false, Role::error, onCurve};
    case Role::errorContainer:
        return {role, P::error, fixed(30, 90), true, highestSurface(s), containerCurve,
                ToneDeltaPair{Role::errorContainer, Role::error, 10}};
    case Role::onErrorContainer:
        return {role, P::error, fixed(90, 30), false, Role::errorContainer, onContainerCurve};
    }
    return {role, P::neutral, fixed(0, 0)};
}

// Resolves a role's final tone. A colour with a background first resolves that background
// recursively, and the chain ends at a role that has none, for example onPrimary to primary to
// surfaceDim or surfaceBright. A negative contrast level replaces the tone with the one
// foregroundTone finds for the required ratio, even when the base tone already met that ratio.
double toneOf(Role role, const Scheme &s) {
    const DynamicColor color = colorOf(role, s);
    const bool decreasingContrast = s.contrastLevel < 0;
    if (color.toneDeltaPair) {
        // Role A of every pair here is the container, and the polarity is "nearer": A is the nearer one.
        const DynamicColor nearer = colorOf(color.toneDeltaPair->roleA, s);
        const DynamicColor farther = colorOf(color.toneDeltaPair->roleB, s);
        const double delta = color.toneDeltaPair->delta;
        const bool amNearer = color.role == nearer.role;
        // Dark schemes expand toward lighter tones (+1) and light schemes toward darker ones (-1);
        // the farther tone must sit at least delta beyond the nearer one in that direction.
        const double expansionDir = s.isDark ? 1 : -1;
        double nTone = nearer.tone(s);
        double fTone = farther.tone(s);
        // Both members of the pair are first moved to meet their own required ratios against the
        // shared background.
        if (color.background && nearer.contrastCurve && farther.contrastCurve) {
            const double bgTone = toneOf(*color.background, s);
            const double nContrast = nearer.contrastCurve->get(s.contrastLevel);
            const double fContrast = farther.contrastCurve->get(s.contrastLevel);
            if (contrastRatioOfTones(bgTone, nTone) < nContrast)
                nTone = foregroundTone(bgTone, nContrast);
            if (contrastRatioOfTones(bgTone, fTone) < fContrast)
                fTone = foregroundTone(bgTone, fContrast);
            if (decreasingContrast) {
                nTone = foregroundTone(bgTone, nContrast);
                fTone = foregroundTone(bgTone, fContrast);
            }
        }
        // Example in a light scheme: container 90 and accent 85 give (85 - 90) * -1 = 5, which is
        // less than 10, so the accent moves to 80. The container moves instead only if clamping to
        // 0..100 still leaves the gap short.
        if ((fTone - nTone) * expansionDir < delta) {
            fTone = clampDouble(0, 100, nTone + delta * expansionDir);
            if ((fTone - nTone) * expansionDir < delta)
                nTone = clampDouble(0, 100, fTone - delta * expansionDir);
        }
        // Tones 50 to 59 give too little contrast to both black and white.
        if (50 <= nTone && nTone < 60) {
            // Moving the nearer tone out of 50-59 can shrink the gap, so the farther tone is
            // pushed to keep delta in the expansion direction.
            if (expansionDir > 0) {
                nTone = 60;
                fTone = std::max(fTone, nTone + delta * expansionDir);
            } else {
                nTone = 49;
                fTone = std::min(fTone, nTone + delta * expansionDir);
            }
        } else if (50 <= fTone && fTone < 60) {
            fTone = expansionDir > 0 ? 60 : 49;
        }
        // Both roles of a pair run this same computation, and each returns its own side.
        return amNearer ? nTone : fTone;
    }
    double answer = color.tone(s);
    if (!color.background || !color.contrastCurve)
        return answer;
    const double bgTone = toneOf(*color.background, s);
    const double desiredRatio = color.contrastCurve->get(s.contrastLevel);
    if (contrastRatioOfTones(bgTone, answer) < desiredRatio)
        answer = foregroundTone(bgTone, desiredRatio);
    if (decreasingContrast)
        answer = foregroundTone(bgTone, desiredRatio);
    // Background colours avoid 50-59: they take 49 if that still meets the ratio against bgTone,
    // and 60 otherwise.
    if (color.isBackground && 50 <= answer && answer < 60)
        answer = contrastRatioOfTones(49, bgTone) >= desiredRatio ? 49 : 60;
    return answer;
}

// Resolves the palette and the tone separately, then reads that palette's colour for the tone; the
// tone can be fractional, and the cache key is that exact double.
Argb argbOf(Role role, const Scheme &s) {
    return s.palette(colorOf(role, s).palette).tone(toneOf(role, s));
}

} // namespace

// Hue and chroma come from CAM16 under the default viewing conditions, and tone is CIE L*; the
// given ARGB is stored exactly as passed.
Hct::Hct(Argb argb) : _argb(argb) {
    const auto [hue, chroma] = cam16HueChroma(argb);
    _hue = hue;
    _chroma = chroma;
    _tone = lstarFromArgb(argb);
}

// The components are re-measured from the solved ARGB, so they can differ from the requested ones,
// for instance when the requested chroma was out of reach.
Hct Hct::from(double hue, double chroma, double tone) { return Hct(solveToArgb(hue, chroma, tone)); }

// Uses only the Y row of the sRGB-to-XYZ matrix, so this equals lstarFromY applied to that Y.
double lstarFromArgb(Argb argb) { return 116.0 * labF(xyzFromArgb(argb)[1] / 100.0) - 16.0; }

// Returns the grey of the given L*: L* 50 gives Y 18.42 and 119 in every channel, which is
// 0xff777777.
Argb argbFromLstar(double lstar) {
    const int component = delinearized(yFromLstar(lstar));
    return argbFromRgb(component, component, component);
}

// Clamps both tones to 0..100 first, so a value such as -1 counts as black; the result lies
// between 1 and 21.
double contrastRatioOfTones(double toneA, double toneB) {
    toneA = clampDouble(0.0, 100.0, toneA);
    toneB = clampDouble(0.0, 100.0, toneB);
    return ratioOfYs(yFromLstar(toneA), yFromLstar(toneB));
}

// Binary search over the integer tones 0..100 for the tone nearest 50 whose reachable chroma meets
// the request. maxChroma asks the solver for chroma 200 and reads back the chroma it actually
// produced.
TonalPalette TonalPalette::fromHueAndChroma(double hue, double chroma) {
    // The key colour: the tone nearest 50 at which the palette reaches the requested chroma.
    std::map<int, double> maxChromaCache;
    auto maxChroma = [&](int tone) {
        auto it = maxChromaCache.find(tone);
        if (it != maxChromaCache.end())
            return it->second;
        const double c = Hct::from(hue, 200.0, tone).chroma();
        maxChromaCache.emplace(tone, c);
        return c;
    };
    const int pivotTone = 50;
    const double epsilon = 0.01;
    int lowerTone = 0, upperTone = 100;
    std::optional<Hct> key;
    // Trace for a chroma that every tone tried can reach: mid 50 is sufficient and both distances
    // are equal, so lower becomes 50. Upper then shrinks through 75, 62, 56, 53 and 51. With lower
    // 50 and upper 51, mid 50 is sufficient and nearer, so upper becomes 50, the loop ends, and
    // the key is taken at tone 50.
    while (lowerTone < upperTone) {
        const int midTone = (lowerTone + upperTone) / 2;
        // When chroma falls short, the search moves toward the side where reachable chroma is
        // rising.
        const bool isAscending = maxChroma(midTone) < maxChroma(midTone + 1);
        const bool sufficientChroma = maxChroma(midTone) >= chroma - epsilon;
        if (sufficientChroma) {
            if (std::abs(lowerTone - pivotTone) < std::abs(upperTone - pivotTone)) {
                upperTone = midTone;
            } else {
                // When lowerTone equals midTone the range cannot shrink any further, so this tone
                // becomes the key.
                if (lowerTone == midTone) {
                    key = Hct::from(hue, chroma, lowerTone);
                    break;
                }
                lowerTone = midTone;
            }
        } else if (isAscending) {
            lowerTone = midTone + 1;
        } else {
            upperTone = midTone;
        }
    }
    if (!key)
        key = Hct::from(hue, chroma, lowerTone);
    // Keeps the requested hue and chroma for later tones, stored with the key colour.
    return TonalPalette(hue, chroma, *key);
}

// Memoised per exact tone value; the cache is filled even through const access.
Argb TonalPalette::tone(double t) const {
    auto it = _cache.find(t);
    if (it != _cache.end())
        return it->second;
    Argb argb = 0;
    // For hues from 105 up to but not including 125, tone 99 is the per-channel rounded average of
    // tones 98 and 100; computing it also fills those two cache entries.
    if (t == 99 && _hue >= 105 && _hue < 125) {
        // Yellows at tone 99 come out greenish: average the neighbours instead.
        const Argb a = tone(98), b = tone(100);
        argb = argbFromRgb(int(jsRound((redOf(a) + redOf(b)) / 2.0)), int(jsRound((greenOf(a) + greenOf(b)) / 2.0)),
                           int(jsRound((blueOf(a) + blueOf(b)) / 2.0)));
    } else {
        argb = Hct::from(_hue, _chroma, t).toArgb();
    }
    _cache.emplace(t, argb);
    return argb;
}

// Every palette uses the seed's hue except tertiary, which is rotated by 60 degrees, and error,
// which is fixed at hue 25 and chroma 84; chromas 36, 16, 24, 6 and 8 set how vivid each one is.
// These initialisers read source, so it must be declared before the palettes in the class.
TonalSpotPalettes::TonalSpotPalettes(Argb seed)
    : source(Hct::fromArgb(seed)), primary(TonalPalette::fromHueAndChroma(source.hue(), 36.0)),
      secondary(TonalPalette::fromHueAndChroma(source.hue(), 16.0)),
      tertiary(TonalPalette::fromHueAndChroma(sanitizeDegrees(source.hue() + 60.0), 24.0)),
      neutral(TonalPalette::fromHueAndChroma(source.hue(), 6.0)),
      neutralVariant(TonalPalette::fromHueAndChroma(source.hue(), 8.0)),
      error(TonalPalette::fromHueAndChroma(25.0, 84.0)) {}

// Builds fresh palettes on each call, then resolves every role on its own. Shared backgrounds are
// recomputed for each role, while each palette's tone cache avoids solving the same tone twice.
SchemeColors tonalSpotScheme(Argb seed, bool dark, double contrastLevel) {
    const TonalSpotPalettes palettes(seed);
    const Scheme s{palettes, dark, contrastLevel};
    auto c = [&](Role r) { return argbOf(r, s); };
    SchemeColors out;
    out.primary = c(Role::primary);
    out.onPrimary = c(Role::onPrimary);
    out.primaryContainer = c(Role::primaryContainer);
    out.onPrimaryContainer = c(Role::onPrimaryContainer);
    out.inversePrimary = c(Role::inversePrimary);
    out.secondary = c(Role::secondary);
    out.onSecondary = c(Role::onSecondary);
    out.secondaryContainer = c(Role::secondaryContainer);
    out.onSecondaryContainer = c(Role::onSecondaryContainer);
    out.tertiary = c(Role::tertiary);
    out.onTertiary = c(Role::onTertiary);
    out.tertiaryContainer = c(Role::tertiaryContainer);
    out.onTertiaryContainer = c(Role::onTertiaryContainer);
    out.error = c(Role::error);
    out.onError = c(Role::onError);
    out.errorContainer = c(Role::errorContainer);
    out.onErrorContainer = c(Role::onErrorContainer);
    out.surface = c(Role::surface);
    out.onSurface = c(Role::onSurface);
    out.surfaceDim = c(Role::surfaceDim);
    out.surfaceBright = c(Role::surfaceBright);
    out.surfaceContainerLowest = c(Role::surfaceContainerLowest);
    out.surfaceContainerLow = c(Role::surfaceContainerLow);
    out.surfaceContainer = c(Role::surfaceContainer);
    out.surfaceContainerHigh = c(Role::surfaceContainerHigh);
    out.surfaceContainerHighest = c(Role::surfaceContainerHighest);
    out.surfaceVariant = c(Role::surfaceVariant);
    out.onSurfaceVariant = c(Role::onSurfaceVariant);
    out.inverseSurface = c(Role::inverseSurface);
    out.inverseOnSurface = c(Role::inverseOnSurface);
    out.outline = c(Role::outline);
    out.outlineVariant = c(Role::outlineVariant);
    out.shadow = c(Role::shadow);
    out.scrim = c(Role::scrim);
    out.surfaceTint = c(Role::surfaceTint);
    return out;
}

} // namespace mcu
