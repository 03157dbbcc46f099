// Tables of the SBR and parametric-stereo tools of ISO/IEC 14496-3 (4.A.6 and 8.B): the QMF
// prototype window, the start-band offsets, and the SBR and PS Huffman codebooks.
#include "sbr/sbr_tables.h"

namespace aacenc {
namespace {

// Window coefficients c(0) .. c(320) of ISO/IEC 14496-3 Table 4.A.87; the other half mirrors them
// (see qmfWindowCoefficient).
const float kQmfWindowHalf[321] = {
    0.0000000000f,  -0.0005525286f, -0.0005617692f, -0.0004947518f, -0.0004875227f, -0.0004893791f, -0.0005040714f,
    -0.0005226564f, -0.0005466565f, -0.0005677802f, -0.0005870930f, -0.0006132747f, -0.0006312493f, -0.0006540333f,
    -0.0006777690f, -0.0006941614f, -0.0007157736f, -0.0007255043f, -0.0007440941f, -0.0007490598f, -0.0007681371f,
    -0.0007724848f, -0.0007834332f, -0.0007779869f, -0.0007803664f, -0.0007801449f, -0.0007757977f, -0.0007630793f,
    -0.0007530001f, -0.0007319357f, -0.0007215391f, -0.0006917937f, -0.0006650415f, -0.0006341594f, -0.0005946118f,
    -0.0005564576f, -0.0005145572f, -0.0004606325f, -0.0004095121f, -0.0003501175f, -0.0002896981f, -0.0002098337f,
    -0.0001446380f, -0.0000617334f, 0.0000134949f,  0.0001094383f,  0.0002043017f,  0.0002949531f,  0.0004026540f,
    0.0005107388f,  0.0006239376f,  0.0007458025f,  0.0008608443f,  0.0009885988f,  0.0011250155f,  0.0012577884f,
    0.0013902494f,  0.0015443219f,  0.0016868083f,  0.0018348265f,  0.0019841140f,  0.0021461583f,  0.0023017254f,
    0.0024625616f,  0.0026201758f,  0.0027870464f,  0.0029469447f,  0.0031125420f,  0.0032739613f,  0.0034418874f,
    0.0036008268f,  0.0037603922f,  0.0039207432f,  0.0040819753f,  0.0042264269f,  0.0043730719f,  0.0045209852f,
    0.0046606460f,  0.0047932560f,  0.0049137603f,  0.0050393022f,  0.0051407353f,  0.0052461166f,  0.0053471681f,
    0.0054196775f,  0.0054876040f,  0.0055475714f,  0.0055938023f,  0.0056220643f,  0.0056455196f,  0.0056389199f,
    0.0056266114f,  0.0055917128f,  0.0055404363f,  0.0054753783f,  0.0053838975f,  0.0052715758f,  0.0051382275f,
    0.0049839687f,  0.0048109469f,  0.0046039530f,  0.0043801861f,  0.0041251642f,  0.0038456408f,  0.0035401246f,
    0.0032091885f,  0.0028446757f,  0.0024508540f,  0.0020274176f,  0.0015784682f,  0.0010902329f,  0.0005832264f,
    0.0000276045f,  -0.0005464280f, -0.0011568135f, -0.0018039472f, -0.0024826723f, -0.0031933778f, -0.0039401124f,
    -0.0047222596f, -0.0055337211f, -0.0063792293f, -0.0072615816f, -0.0081798233f, -0.0091325329f, -0.0101150215f,
    -0.0111315548f, -0.0121849995f, 0.0132718220f,  0.0143904666f,  0.0155405553f,  0.0167324712f,  0.0179433381f,
    0.0191872431f,  0.0204531793f,  0.0217467550f,  0.0230680169f,  0.0244160992f,  0.0257875847f,  0.0271859429f,
    0.0286072173f,  0.0300502657f,  0.0315017608f,  0.0329754081f,  0.0344620948f,  0.0359697560f,  0.0374812850f,
    0.0390053679f,  0.0405349170f,  0.0420649094f,  0.0436097542f,  0.0451488405f,  0.0466843027f,  0.0482165720f,
    0.0497385755f,  0.0512556155f,  0.0527630746f,  0.0542452768f,  0.0557173648f,  0.0571616450f,  0.0585915683f,
    0.0599837480f,  0.0613455171f,  0.0626857808f,  0.0639715898f,  0.0652247106f,  0.0664367512f,  0.0676075985f,
    0.0687043828f,  0.0697630244f,  0.0707628710f,  0.0717002673f,  0.0725682583f,  0.0733620255f,  0.0741003642f,
    0.0747452558f,  0.0753137336f,  0.0758008358f,  0.0761992479f,  0.0764992170f,  0.0767093490f,  0.0768173975f,
    0.0768230011f,  0.0767204924f,  0.0765050718f,  0.0761748321f,  0.0757305756f,  0.0751576255f,  0.0744664394f,
    0.0736406005f,  0.0726774642f,  0.0715826364f,  0.0703533073f,  0.0689664013f,  0.0674525021f,  0.0657690668f,
    0.0639444805f,  0.0619602779f,  0.0598166570f,  0.0575152691f,  0.0550460034f,  0.0524093821f,  0.0495978676f,
    0.0466303305f,  0.0434768782f,  0.0401458278f,  0.0366418116f,  0.0329583930f,  0.0290824006f,  0.0250307561f,
    0.0207997072f,  0.0163701258f,  0.0117623832f,  0.0069636862f,  0.0019765601f,  -0.0032086896f, -0.0085711749f,
    -0.0141288827f, -0.0198834129f, -0.0258227288f, -0.0319531274f, -0.0382776572f, -0.0447806821f, -0.0514804176f,
    -0.0583705326f, -0.0654409853f, -0.0726943300f, -0.0801372934f, -0.0877547536f, -0.0955533352f, -0.1035329531f,
    -0.1116826931f, -0.1200077984f, -0.1285002850f, -0.1371551761f, -0.1459766491f, -0.1549607071f, -0.1640958855f,
    -0.1733808172f, -0.1828172548f, -0.1923966745f, -0.2021250176f, -0.2119735853f, -0.2219652696f, -0.2320690870f,
    -0.2423016884f, -0.2526480309f, -0.2631053299f, -0.2736634040f, -0.2843214189f, -0.2950716717f, -0.3059098575f,
    -0.3168278913f, -0.3278113727f, -0.3388722693f, -0.3499914122f, 0.3611589903f,  0.3723795546f,  0.3836350013f,
    0.3949211761f,  0.4062317676f,  0.4175696896f,  0.4289119920f,  0.4402553754f,  0.4515996535f,  0.4629308085f,
    0.4742453214f,  0.4855253091f,  0.4967708254f,  0.5079817500f,  0.5191234970f,  0.5302240895f,  0.5412553448f,
    0.5522051258f,  0.5630789140f,  0.5738524131f,  0.5845403235f,  0.5951123086f,  0.6055783538f,  0.6159109932f,
    0.6261242695f,  0.6361980107f,  0.6461269695f,  0.6559016302f,  0.6655139880f,  0.6749663190f,  0.6842353293f,
    0.6933282376f,  0.7022388719f,  0.7109410426f,  0.7194462634f,  0.7277448900f,  0.7358211758f,  0.7436827863f,
    0.7513137456f,  0.7587080760f,  0.7658674865f,  0.7727780881f,  0.7794287519f,  0.7858353120f,  0.7919735841f,
    0.7978466413f,  0.8034485751f,  0.8087695004f,  0.8138191270f,  0.8185776004f,  0.8230419890f,  0.8272275347f,
    0.8311038457f,  0.8346937361f,  0.8379717337f,  0.8409541392f,  0.8436238281f,  0.8459818469f,  0.8480315777f,
    0.8497805198f,  0.8511971524f,  0.8523047035f,  0.8531020949f,  0.8535720573f,  0.8537385600f,
};

// Table 4.82 (bs_start_freq offsets) per SBR rate: 16000, 22050, 24000, 32000, 44100..64000, above.
const int8_t kStartOffsets[6][16] = {
    {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7}, {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13},
    {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},  {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},
    {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20},  {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24},
};

// SBR Huffman codebooks, ISO/IEC 14496-3 Table 4.A.78 .. 4.A.87 (index = value + largest delta).
const uint32_t kTEnv15Codes[121] = {
    0x3ffd6, 0x3ffd7, 0x3ffd8, 0x3ffd9, 0x3ffda, 0x3ffdb, 0x7ffb8, 0x7ffb9, 0x7ffba, 0x7ffbb, 0x7ffbc, 0x7ffbd, 0x7ffbe,
    0x7ffbf, 0x7ffc0, 0x7ffc1, 0x7ffc2, 0x7ffc3, 0x7ffc4, 0x7ffc5, 0x7ffc6, 0x7ffc7, 0x7ffc8, 0x7ffc9, 0x7ffca, 0x7ffcb,
    0x7ffcc, 0x7ffcd, 0x7ffce, 0x7ffcf, 0x7ffd0, 0x7ffd1, 0x7ffd2, 0x7ffd3, 0x1ffe6, 0x3ffd4, 0x0fff0, 0x1ffe9, 0x3ffd5,
    0x1ffe7, 0x0fff1, 0x0ffec, 0x0ffed, 0x0ffee, 0x07ff4, 0x03ff9, 0x03ff7, 0x01ffa, 0x01ff9, 0x00ffb, 0x007fc, 0x003fc,
    0x001fd, 0x000fd, 0x0007d, 0x0003d, 0x0001d, 0x0000d, 0x00005, 0x00001, 0x00000, 0x00004, 0x0000c, 0x0001c, 0x0003c,
    0x0007c, 0x000fc, 0x001fc, 0x003fd, 0x00ffa, 0x01ff8, 0x03ff6, 0x03ff8, 0x07ff5, 0x0ffef, 0x1ffe8, 0x0fff2, 0x7ffd4,
    0x7ffd5, 0x7ffd6, 0x7ffd7, 0x7ffd8, 0x7ffd9, 0x7ffda, 0x7ffdb, 0x7ffdc, 0x7ffdd, 0x7ffde, 0x7ffdf, 0x7ffe0, 0x7ffe1,
    0x7ffe2, 0x7ffe3, 0x7ffe4, 0x7ffe5, 0x7ffe6, 0x7ffe7, 0x7ffe8, 0x7ffe9, 0x7ffea, 0x7ffeb, 0x7ffec, 0x7ffed, 0x7ffee,
    0x7ffef, 0x7fff0, 0x7fff1, 0x7fff2, 0x7fff3, 0x7fff4, 0x7fff5, 0x7fff6, 0x7fff7, 0x7fff8, 0x7fff9, 0x7fffa, 0x7fffb,
    0x7fffc, 0x7fffd, 0x7fffe, 0x7ffff,
};
// Number of bits to send for the entry of kTEnv15Codes at the same index. The codes alone are
// ambiguous because their leading zeros do not show: entry 59 holds 1 and entry 60 holds 0, and
// both are two bits long, so they are sent as 01 and 00. Entries 58 and 61 then use the three-bit
// words 101 and 100. The two arrays must be edited in step.
const uint8_t kTEnv15Bits[121] = {
    18, 18, 18, 18, 18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 17, 18, 16, 17, 18, 17, 16, 16, 16, 16, 15, 14, 14, 13, 13, 12,
    11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14, 14, 15, 16,
    17, 16, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
};
// Codes are right-aligned, with the last bit to send in bit 0. The longest ones here take 20 bits,
// which is why the code arrays use 32-bit elements. The middle entry, index 60, stands for a delta
// of 0, so the book spans -60 to +60.
const uint32_t kFEnv15Codes[121] = {
    0x7ffe7, 0x7ffe8, 0xfffd2, 0xfffd3, 0xfffd4, 0xfffd5, 0xfffd6, 0xfffd7, 0xfffd8, 0x7ffda, 0xfffd9, 0xfffda, 0xfffdb,
    0xfffdc, 0x7ffdb, 0xfffdd, 0x7ffdc, 0x7ffdd, 0xfffde, 0x3ffe4, 0xfffdf, 0xfffe0, 0xfffe1, 0x7ffde, 0xfffe2, 0xfffe3,
    0xfffe4, 0x7ffdf, 0xfffe5, 0x7ffe0, 0x3ffe8, 0x7ffe1, 0x3ffe0, 0x3ffe9, 0x1ffef, 0x3ffe5, 0x1ffec, 0x1ffed, 0x1ffee,
    0x0fff4, 0x0fff3, 0x0fff0, 0x07ff7, 0x07ff6, 0x03ffa, 0x01ffa, 0x01ff9, 0x00ffa, 0x00ff8, 0x007f9, 0x003fb, 0x001fc,
    0x001fa, 0x000fb, 0x0007c, 0x0003c, 0x0001c, 0x0000c, 0x00005, 0x00001, 0x00000, 0x00004, 0x0000d, 0x0001d, 0x0003d,
    0x000fa, 0x000fc, 0x001fb, 0x003fa, 0x007f8, 0x007fa, 0x007fb, 0x00ff9, 0x00ffb, 0x01ff8, 0x01ffb, 0x03ff8, 0x03ff9,
    0x0fff1, 0x0fff2, 0x1ffea, 0x1ffeb, 0x3ffe1, 0x3ffe2, 0x3ffea, 0x3ffe3, 0x3ffe6, 0x3ffe7, 0x3ffeb, 0xfffe6, 0x7ffe2,
    0xfffe7, 0xfffe8, 0xfffe9, 0xfffea, 0xfffeb, 0xfffec, 0x7ffe3, 0xfffed, 0xfffee, 0xfffef, 0xffff0, 0x7ffe4, 0xffff1,
    0x3ffec, 0xffff2, 0xffff3, 0x7ffe5, 0x7ffe6, 0xffff4, 0xffff5, 0xffff6, 0xffff7, 0xffff8, 0xffff9, 0xffffa, 0xffffb,
    0xffffc, 0xffffd, 0xffffe, 0xfffff,
};
// Lengths grow away from the middle but not evenly: delta +4 at index 64 takes 6 bits and delta +5
// at index 65 takes 8, while delta -6 at index 54 takes 7. A length therefore has to be looked up
// and cannot be worked out from the size of the delta.
const uint8_t kFEnv15Bits[121] = {
    19, 19, 20, 20, 20, 20, 20, 20, 20, 19, 20, 20, 20, 20, 19, 20, 19, 19, 20, 18, 20, 20, 20, 19, 20,
    20, 20, 19, 20, 19, 18, 19, 18, 18, 17, 18, 17, 17, 17, 16, 16, 16, 15, 15, 14, 13, 13, 12, 12, 11,
    10, 9,  9,  8,  7,  6,  5,  4,  3,  2,  2,  3,  4,  5,  6,  8,  8,  9,  10, 11, 11, 11, 12, 12, 13,
    13, 14, 14, 16, 16, 17, 17, 18, 18, 18, 18, 18, 18, 18, 20, 19, 20, 20, 20, 20, 20, 20, 19, 20, 20,
    20, 20, 19, 20, 18, 20, 20, 19, 19, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
};
// This book has 49 entries with delta 0 at index 24, so it reaches only -24 to +24. A delta
// outside that range has no code, and indexing with it would read past the array.
const uint32_t kTEnvBal15Codes[49] = {
    0x0ffe4, 0x0ffe5, 0x0ffe6, 0x0ffe7, 0x0ffe8, 0x0ffe9, 0x0ffea, 0x0ffeb, 0x0ffec, 0x0ffed, 0x0ffee, 0x0ffef, 0x0fff0,
    0x0fff1, 0x0fff2, 0x0fff3, 0x0fff4, 0x0ffe2, 0x00ffc, 0x007fc, 0x001fe, 0x0007e, 0x0001e, 0x00006, 0x00000, 0x00002,
    0x0000e, 0x0003e, 0x000fe, 0x007fd, 0x00ffd, 0x07ff0, 0x0ffe3, 0x0fff5, 0x0fff6, 0x0fff7, 0x0fff8, 0x0fff9, 0x0fffa,
    0x1fff6, 0x1fff7, 0x1fff8, 0x1fff9, 0x1fffa, 0x1fffb, 0x1fffc, 0x1fffd, 0x1fffe, 0x1ffff,
};
// Delta 0 costs a single bit, +1 two bits (10) and -1 three bits (110), so the sign matters for
// the cost. At the far end the ten deltas from +15 to +24 take 17 bits, one more than the largest
// negative ones.
const uint8_t kTEnvBal15Bits[49] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12, 11, 9,  7,  5,  3,  1,
    2,  4,  6,  8,  11, 12, 15, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
};
// The short codes of kTEnvBal15Codes change sides here: the two-bit word 10 is delta -1 at index
// 23, and the three-bit word 110 is delta +1 at index 25. Mixing up the two books would still
// yield valid words, but with the wrong deltas.
const uint32_t kFEnvBal15Codes[49] = {
    0x3ffe2, 0x3ffe3, 0x3ffe4, 0x3ffe5, 0x3ffe6, 0x3ffe7, 0x3ffe8, 0x3ffe9, 0x3ffea, 0x3ffeb, 0x3ffec, 0x3ffed, 0x3ffee,
    0x3ffef, 0x3fff0, 0x0fff7, 0x1fff0, 0x03ffc, 0x007fe, 0x007fc, 0x000fe, 0x0007e, 0x0000e, 0x00002, 0x00000, 0x00006,
    0x0001e, 0x0003e, 0x001fe, 0x007fd, 0x00ffe, 0x07ffa, 0x0fff6, 0x3fff1, 0x3fff2, 0x3fff3, 0x3fff4, 0x3fff5, 0x3fff6,
    0x3fff7, 0x3fff8, 0x3fff9, 0x3fffa, 0x3fffb, 0x3fffc, 0x3fffd, 0x3fffe, 0x7fffe, 0x7ffff,
};
// Length does not always rise with distance from the middle: delta -9 at index 15 takes 16 bits,
// while the smaller step -8 at index 16 takes 17. Only the last two entries, +23 and +24, need 19.
const uint8_t kFEnvBal15Bits[49] = {
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 16, 17, 14, 11, 11, 8,  7,  4,  2,  1,
    3,  5,  6,  9,  11, 12, 15, 16, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19,
};
// A book of 63 entries with delta 0 at index 31, for deltas from -31 to +31. Neighbours of the
// middle are 10 for -1 and 110 for +1.
const uint32_t kTEnv30Codes[63] = {
    0x3ffed, 0x3ffee, 0x7ffde, 0x7ffdf, 0x7ffe0, 0x7ffe1, 0x7ffe2, 0x7ffe3, 0x7ffe4, 0x7ffe5, 0x7ffe6, 0x7ffe7, 0x7ffe8,
    0x7ffe9, 0x7ffea, 0x7ffeb, 0x7ffec, 0x1fff4, 0x0fff7, 0x0fff9, 0x0fff8, 0x03ffb, 0x03ffa, 0x03ff8, 0x01ffa, 0x00ffc,
    0x007fc, 0x000fe, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006, 0x0001e, 0x0007e, 0x001fe, 0x007fd, 0x01ffb, 0x03ff9,
    0x03ffc, 0x07ffa, 0x0fff6, 0x1fff5, 0x3ffec, 0x7ffed, 0x7ffee, 0x7ffef, 0x7fff0, 0x7fff1, 0x7fff2, 0x7fff3, 0x7fff4,
    0x7fff5, 0x7fff6, 0x7fff7, 0x7fff8, 0x7fff9, 0x7fffa, 0x7fffb, 0x7fffc, 0x7fffd, 0x7fffe, 0x7ffff,
};
// Cost jumps between neighbouring deltas: -4 at index 27 takes 8 bits and -5 at index 26 takes 11.
// A choice between codings has to add up these lengths rather than the sizes of the deltas.
const uint8_t kTEnv30Bits[63] = {
    18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 17, 16, 16, 16,
    14, 14, 14, 13, 12, 11, 8,  6,  4,  2,  1,  3,  5,  7,  9,  11, 13, 14, 14, 15, 16,
    17, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
};
// Same span as kTEnv30Codes and the same words from delta -3 to +2, but the books part beyond
// that: delta +3 at index 34 is 0xfc here and 0x7e there.
const uint32_t kFEnv30Codes[63] = {
    0xffff0, 0xffff1, 0xffff2, 0xffff3, 0xffff4, 0xffff5, 0xffff6, 0x3fff3, 0x7fff5, 0x7ffee, 0x7ffef, 0x7fff6, 0x3fff4,
    0x3fff2, 0xffff7, 0x7fff0, 0x1fff5, 0x3fff0, 0x1fff4, 0x0fff7, 0x0fff6, 0x07ff8, 0x03ffb, 0x00ffd, 0x007fd, 0x003fd,
    0x001fd, 0x000fd, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006, 0x0001e, 0x000fc, 0x001fc, 0x003fc, 0x007fc, 0x00ffc,
    0x01ffc, 0x03ffa, 0x07ff9, 0x07ffa, 0x0fff8, 0x0fff9, 0x1fff6, 0x1fff7, 0x3fff5, 0x3fff6, 0x3fff1, 0xffff8, 0x7fff1,
    0x7fff2, 0x7fff3, 0xffff9, 0x7fff7, 0x7fff4, 0xffffa, 0xffffb, 0xffffc, 0xffffd, 0xffffe, 0xfffff,
};
// Deltas -4 and +3, at indices 27 and 34, share the length 8 and differ only in their last bit
// (0xfd and 0xfc). The longest words take 20 bits, against 19 in kTEnv30Bits.
const uint8_t kFEnv30Bits[63] = {
    20, 20, 20, 20, 20, 20, 20, 18, 19, 19, 19, 19, 18, 18, 20, 19, 17, 18, 17, 16, 16,
    15, 14, 12, 11, 10, 9,  8,  6,  4,  2,  1,  3,  5,  8,  9,  10, 11, 12, 13, 14, 15,
    15, 16, 16, 17, 17, 18, 18, 18, 20, 19, 19, 19, 20, 19, 19, 20, 20, 20, 20, 20, 20,
};
// 25 entries with delta 0 at index 12, so deltas run from -12 to +12. Here +1 has the two-bit word
// 10 and -1 the three-bit word 110.
const uint32_t kTEnvBal30Codes[25] = {
    0x1ff2, 0x1ff3, 0x1ff4, 0x1ff5, 0x1ff6, 0x1ff7, 0x1ff8, 0x0ff8, 0x00fe, 0x007e, 0x000e, 0x0006, 0x0000,
    0x0002, 0x001e, 0x003e, 0x01fe, 0x1ff9, 0x1ffa, 0x1ffb, 0x1ffc, 0x1ffd, 0x1ffe, 0x3ffe, 0x3fff,
};
// The cost of a step climbs quickly on both sides: going up from 0 the lengths are 1, 2, 5, 6, 9
// and then 13, with 14 for the last two entries.
const uint8_t kTEnvBal30Bits[25] = {13, 13, 13, 13, 13, 13, 13, 12, 8,  7,  4,  3, 1,
                                    2,  5,  6,  9,  13, 13, 13, 13, 13, 13, 14, 14};
// Reverses the short words of kTEnvBal30Codes: -1 at index 11 is 10 and +1 at index 13 is 110. The
// middle entry is the single bit 0 in both.
const uint32_t kFEnvBal30Codes[25] = {
    0x1ff7, 0x1ff8, 0x1ff9, 0x1ffa, 0x1ffb, 0x3ff8, 0x3ff9, 0x07fc, 0x00fe, 0x007e, 0x000e, 0x0002, 0x0000,
    0x0006, 0x001e, 0x003e, 0x01fe, 0x0ffa, 0x1ff6, 0x3ffa, 0x3ffb, 0x3ffc, 0x3ffd, 0x3ffe, 0x3fff,
};
// Going down from delta 0 the lengths are 1, 2, 4, 7, 8, 11 and then 14, but the last five
// negative entries drop back to 13. The dip is part of the code set: no word may become the
// beginning of another one.
const uint8_t kFEnvBal30Bits[25] = {13, 13, 13, 13, 13, 14, 14, 11, 8,  7,  4,  2, 1,
                                    3,  5,  6,  9,  12, 13, 14, 14, 14, 14, 14, 14};
// The long words are not in numeric order: 0x1fcc belongs to index 36 and 0x1fcd to index 42, with
// 0x1fe8 to 0x1fec between them. Sorting the table or filling it by counting up would give deltas
// the wrong words.
const uint32_t kTNoise30Codes[63] = {
    0x1fce, 0x1fcf, 0x1fd0, 0x1fd1, 0x1fd2, 0x1fd3, 0x1fd4, 0x1fd5, 0x1fd6, 0x1fd7, 0x1fd8, 0x1fd9, 0x1fda,
    0x1fdb, 0x1fdc, 0x1fdd, 0x1fde, 0x1fdf, 0x1fe0, 0x1fe1, 0x1fe2, 0x1fe3, 0x1fe4, 0x1fe5, 0x1fe6, 0x1fe7,
    0x07f2, 0x00fd, 0x003e, 0x000e, 0x0006, 0x0000, 0x0002, 0x001e, 0x00fc, 0x03f8, 0x1fcc, 0x1fe8, 0x1fe9,
    0x1fea, 0x1feb, 0x1fec, 0x1fcd, 0x1fed, 0x1fee, 0x1fef, 0x1ff0, 0x1ff1, 0x1ff2, 0x1ff3, 0x1ff4, 0x1ff5,
    0x1ff6, 0x1ff7, 0x1ff8, 0x1ff9, 0x1ffa, 0x1ffb, 0x1ffc, 0x1ffd, 0x1ffe, 0x3ffe, 0x3fff,
};
// From index 26 to 35 the lengths are 11, 8, 6, 4, 3, 1, 2, 5, 8 and 10. All other entries take 13
// bits, except the last two with 14.
const uint8_t kTNoise30Bits[63] = {
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 11, 8,  6,  4,  3,  1,  2,  5,  8,  10, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 14,
};
// Only five deltas, -2 to +2, have short words; the other twenty use the consecutive values 0xec
// to 0xff. Both ends of the table draw from that one run: it stops at 0xf5 for delta -3 and goes
// on with 0xf6 for delta +3.
const uint32_t kTNoiseBal30Codes[25] = {0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0x1c, 0x02, 0x00,
                                        0x06, 0x3a, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
// These lengths fill the code space exactly: 1/2 + 1/4 + 1/8 + 1/32 + 1/64 + 20/256 = 1. No bit
// pattern is left over, so no word can be shortened without lengthening another.
const uint8_t kTNoiseBal30Bits[25] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 2, 1, 3, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// Parametric-stereo codebooks, ISO/IEC 14496-3 Table 8.B.18 .. 8.B.21 (default IID resolution).
const uint32_t kIidDfCodes[29] = {
    0x1fffb, 0x1fffc, 0x1fffd, 0x1fffa, 0x0fffc, 0x07ffc, 0x01ffd, 0x003fe, 0x001fe, 0x0007e,
    0x0003c, 0x0001d, 0x0000d, 0x00005, 0x00000, 0x00004, 0x0000c, 0x0001c, 0x0003d, 0x0003e,
    0x000fe, 0x007fe, 0x01ffc, 0x03ffc, 0x03ffd, 0x07ffd, 0x1fffe, 0x3fffe, 0x3ffff,
};
// Delta 0 at index 14 takes one bit, and -1 and +1 take three bits each (101 and 100). The lengths
// stay equal on both sides up to a step of 4, where both take 6 bits, and part at 5 with 7 bits
// against 8.
const uint8_t kIidDfBits[29] = {17, 17, 17, 17, 16, 15, 13, 10, 9,  7,  6,  5,  4,  3, 1,
                                3,  4,  5,  6,  6,  8,  11, 13, 14, 14, 15, 17, 18, 18};
// Near the middle the words form a ladder of ones closed by a zero, with the sign alternating: 0
// is 0, -1 is 10, +1 is 110, -2 is 1110 and +2 is 11110.
const uint32_t kIidDtCodes[29] = {
    0x7fff9, 0x7fffa, 0x7fffb, 0xffff8, 0xffff9, 0xffffa, 0x1fffd, 0x07ffe, 0x00ffe, 0x003fe,
    0x000fe, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006, 0x0001e, 0x0007e, 0x001fe, 0x007fe,
    0x01ffe, 0x03ffe, 0x1fffc, 0x7fff8, 0xffffb, 0xffffc, 0xffffd, 0xffffe, 0xfffff,
};
// Small steps cost less than in kIidDfBits only for -1, with 2 bits instead of 3; +1 costs the
// same and +2 already costs 5 instead of 4. Which of the two books is cheaper thus depends on the
// actual deltas.
const uint8_t kIidDtBits[29] = {19, 19, 19, 20, 20, 20, 17, 15, 12, 10, 8,  6,  4,  2, 1,
                                3,  5,  7,  9,  11, 13, 14, 17, 19, 20, 20, 20, 20, 20};
// 15 entries with delta 0 at index 7. Apart from the last one, 0x3fff, each word is a run of ones
// closed by a zero, so a reader can find the length by counting ones.
const uint32_t kIccDfCodes[15] = {0x3fff, 0x3ffe, 0x0ffe, 0x03fe, 0x007e, 0x001e, 0x0006, 0x0000,
                                  0x0002, 0x000e, 0x003e, 0x00fe, 0x01fe, 0x07fe, 0x1ffe};
// The lengths 1 to 13 occur once each and 14 twice. From +4 at index 11 the order favours positive
// steps: +5 takes 9 bits and -4 takes 10.
const uint8_t kIccDfBits[15] = {14, 14, 12, 10, 7, 5, 3, 1, 2, 4, 6, 8, 9, 11, 13};
// Same set of words as kIccDfCodes, given out differently at the outer deltas: here -4 at index 3
// gets the nine-bit 0x1fe and +5 at index 12 the ten-bit 0x3fe.
const uint32_t kIccDtCodes[15] = {0x3ffe, 0x1ffe, 0x07fe, 0x01fe, 0x007e, 0x001e, 0x0006, 0x0000,
                                  0x0002, 0x000e, 0x003e, 0x00fe, 0x03fe, 0x0ffe, 0x3fff};
// The signs alternate all the way out: +1 takes 2 bits, -1 takes 3, +2 takes 4, -2 takes 5, until
// -7 and +7 share 14. From -3 to +4 the lengths equal those of kIccDfBits.
const uint8_t kIccDtBits[15] = {14, 13, 11, 9, 7, 5, 3, 1, 2, 4, 6, 8, 10, 12, 14};

}  // namespace

// Rebuilds the full window from the stored half. The argument has to lie in 0 to 639; nothing here
// checks it, and a value outside would index past the half table.
float qmfWindowCoefficient(int n) {
  // Index 320 is the centre tap and is stored only once, so it belongs to this branch. The first
  // mirrored tap is 321, which reads entry 319.
  if (n <= 320) return kQmfWindowHalf[n];
  // The standard's table mirrors about 320 except c(384) and c(512), which keep the sign of their
  // 128-sample block (the sign pattern the polyphase sum relies on).
  const float v = kQmfWindowHalf[640 - n];
  // Example: tap 384 reads entry 256, which is +0.3611589903, and returns it negated. Its
  // neighbour 385 reads entry 255, which is already negative, so the block from 384 starts with
  // the sign it goes on with. Tap 512 does the same with entry 128.
  return n == 384 || n == 512 ? -v : v;
}

// Returns a signed offset, not a subband number: for 44100 and startFreq 0 the result is -4. The
// caller has to add its own base.
int sbrStartOffset(int sbrRate, int startFreq) {
  int row;
  // The first four rows need an exact rate. Any other rate up to 64000 takes row 4, so 44100,
  // 48000 and 64000 share one set of offsets, and 88200 or 96000 takes row 5.
  if (sbrRate == 16000)
    row = 0;
  else if (sbrRate == 22050)
    row = 1;
  else if (sbrRate == 24000)
    row = 2;
  else if (sbrRate == 32000)
    row = 3;
  else if (sbrRate <= 64000)
    row = 4;
  else
    row = 5;
  // The mask keeps the column within the 16 entries, so 17 reads column 1 instead of running into
  // the next row. For rate 24000 and startFreq 13 the result is kStartOffsets[2][13], which is 11.
  return kStartOffsets[row][startFreq & 15];
}

// Each row ties a code array to its length array and to the index of delta 0, which is also the
// largest delta: a book with 60 has 2 * 60 + 1 = 121 entries. To look up delta -1 in the first
// book, read index 59: code 1, 2 bits. The position of a row is its book number, so rows must not
// be reordered or inserted without changing the numbering in step. The pointers refer to constant
// arrays in static storage, so nothing has to be freed.
const SbrCodebook kSbrBooks[kSbrBookCount] = {
    {kTEnv15Codes, kTEnv15Bits, 60},       {kFEnv15Codes, kFEnv15Bits, 60},
    {kTEnvBal15Codes, kTEnvBal15Bits, 24}, {kFEnvBal15Codes, kFEnvBal15Bits, 24},
    {kTEnv30Codes, kTEnv30Bits, 31},       {kFEnv30Codes, kFEnv30Bits, 31},
    {kTEnvBal30Codes, kTEnvBal30Bits, 12}, {kFEnvBal30Codes, kFEnvBal30Bits, 12},
    {kTNoise30Codes, kTNoise30Bits, 31},   {kTNoiseBal30Codes, kTNoiseBal30Bits, 12},
    {kIidDfCodes, kIidDfBits, 14},         {kIidDtCodes, kIidDtBits, 14},
    {kIccDfCodes, kIccDfBits, 7},          {kIccDtCodes, kIccDtBits, 7},
};

}  // namespace aacenc
