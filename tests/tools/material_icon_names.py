#!/usr/bin/env python3
"""Lists the glyph names of the Material Icons font with their code points ("name U+XXXX" lines).

The Debian font package ships no codepoints file, so the names come from the font's own tables (cmap, post).
Usage: material_icon_names.py [/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf]
"""
import struct
import sys

path = sys.argv[1] if len(sys.argv) > 1 else \
    '/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf'
data = open(path, 'rb').read()
num_tables = struct.unpack('>H', data[4:6])[0]
tables = {}
for i in range(num_tables):
    tag, _, offset, length = struct.unpack('>4sIII', data[12 + 16 * i:28 + 16 * i])
    tables[tag.decode()] = (offset, length)

def u16(o):
    return struct.unpack('>H', data[o:o + 2])[0]


def u32(o):
    return struct.unpack('>I', data[o:o + 4])[0]


def coverage(o):
    fmt = u16(o)
    if fmt == 1:
        return [u16(o + 4 + 2 * i) for i in range(u16(o + 2))]
    glyphs = []
    for i in range(u16(o + 2)):
        start, end = u16(o + 4 + 6 * i), u16(o + 6 + 6 * i)
        glyphs.extend(range(start, end + 1))
    return glyphs


# cmap: code point -> glyph index (formats 4 and 12)
off, _ = tables['cmap']
n_sub = struct.unpack('>H', data[off + 2:off + 4])[0]
mapping = {}
for i in range(n_sub):
    _, _, sub = struct.unpack('>HHI', data[off + 4 + 8 * i:off + 12 + 8 * i])
    s = off + sub
    fmt = struct.unpack('>H', data[s:s + 2])[0]
    if fmt == 4:
        seg = struct.unpack('>H', data[s + 6:s + 8])[0] // 2
        ends = struct.unpack('>%dH' % seg, data[s + 14:s + 14 + 2 * seg])
        starts = struct.unpack('>%dH' % seg, data[s + 16 + 2 * seg:s + 16 + 4 * seg])
        deltas = struct.unpack('>%dh' % seg, data[s + 16 + 4 * seg:s + 16 + 6 * seg])
        ro_pos = s + 16 + 6 * seg
        ranges = struct.unpack('>%dH' % seg, data[ro_pos:ro_pos + 2 * seg])
        for k in range(seg):
            for c in range(starts[k], ends[k] + 1):
                if c == 0xffff:
                    continue
                if ranges[k] == 0:
                    g = (c + deltas[k]) & 0xffff
                else:
                    a = ro_pos + 2 * k + ranges[k] + 2 * (c - starts[k])
                    g = struct.unpack('>H', data[a:a + 2])[0]
                    if g:
                        g = (g + deltas[k]) & 0xffff
                if g:
                    mapping.setdefault(c, g)
    elif fmt == 12:
        groups = struct.unpack('>I', data[s + 12:s + 16])[0]
        for k in range(groups):
            a, b, g = struct.unpack('>III', data[s + 16 + 12 * k:s + 28 + 12 * k])
            for c in range(a, b + 1):
                mapping.setdefault(c, g + c - a)

# The icon names are the font's ligatures: letter sequences that the GSUB table turns into one icon glyph.
glyph_of_char = {c: g for c, g in mapping.items() if c < 0x80}
char_of_glyph = {g: chr(c) for c, g in glyph_of_char.items()}
code_of_glyph = {}
for c, g in mapping.items():
    if c >= 0xe000:
        code_of_glyph.setdefault(g, c)
gsub, _ = tables['GSUB']
lookups = gsub + u16(gsub + 8)
names = {}
for i in range(u16(lookups)):
    lk = lookups + u16(lookups + 2 + 2 * i)
    ltype = u16(lk)
    for j in range(u16(lk + 4)):
        st = lk + u16(lk + 6 + 2 * j)
        if ltype == 7:
            ltype_ext, st = u16(st + 2), st + u32(st + 4)
            if ltype_ext != 4:
                continue
        elif ltype != 4:
            continue
        firsts = coverage(st + u16(st + 2))
        for k in range(u16(st + 4)):
            ls = st + u16(st + 6 + 2 * k)
            for m in range(u16(ls)):
                lig = ls + u16(ls + 2 + 2 * m)
                glyph, comps = u16(lig), u16(lig + 2)
                seq = [firsts[k]] + [u16(lig + 4 + 2 * n) for n in range(comps - 1)]
                if all(g in char_of_glyph for g in seq) and glyph in code_of_glyph:
                    names.setdefault(''.join(char_of_glyph[g] for g in seq), code_of_glyph[glyph])

for name in sorted(names):
    print('%s U+%04X' % (name, names[name]))
