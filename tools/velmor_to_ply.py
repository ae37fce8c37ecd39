#!/usr/bin/env python3
"""Writes a velmor input or output file as a PLY mesh that any viewer opens.

An input file gives the wall points with the wall triangles, the cap
triangles or both. An output file gives the cap that velmor made, at the
remeshed, faired or draped positions of its created points; its indices
below np name wall points, so the input file of that run is needed too.
Vertices keep velmor's numbering: the np wall points first, then the
created points. Standard library only.
"""

import argparse
import struct
import sys
from array import array


class BadFile(Exception):
    pass


def _array(kind, data, offset, count, what):
    """count items of kind ('d' f64, 'i' i32) little-endian from offset."""
    size = 8 if kind == 'd' else 4
    end = offset + count * size
    if count < 0 or end > len(data):
        raise BadFile(what + ' cut short')
    values = array(kind)
    values.frombytes(data[offset:end])
    if sys.byteorder != 'little':
        values.byteswap()
    return values, end


def _count(data, offset, least, what):
    if offset + 4 > len(data):
        raise BadFile(what + ' missing')
    (value,) = struct.unpack_from('<i', data, offset)
    if value < least:
        raise BadFile('%s is %d, below %d' % (what, value, least))
    return value, offset + 4


def _check_indices(indices, limit, what):
    for i in indices:
        if i < 0 or i >= limit:
            raise BadFile('%s: index %d outside [0, %d)' % (what, i, limit))


def read_input(data):
    """The four fields of an input file, checked as velmor checks them."""
    np_, at = _count(data, 0, 3, 'np')
    points, at = _array('d', data, at, 3 * np_, 'wall points')
    nf, at = _count(data, at, 1, 'nf')
    faces, at = _array('i', data, at, 3 * nf, 'wall triangles')
    n, at = _count(data, at, 3, 'n')
    contour, at = _array('i', data, at, n, 'contour')
    m, at = _count(data, at, 1, 'm')
    cap, at = _array('i', data, at, 3 * m, 'cap triangles')
    _check_indices(faces, np_, 'wall triangles')
    _check_indices(contour, np_, 'contour')
    _check_indices(cap, np_, 'cap triangles')
    return {'points': points, 'faces': faces, 'contour': contour, 'cap': cap}


def read_output(data, np_):
    """The blocks of an output file; which optional blocks follow is told
    by the length, as nothing in the file marks them."""
    k, at = _count(data, 0, 0, 'k')
    remeshed, at = _array('d', data, at, 3 * k, 'remeshed positions')
    nt, at = _count(data, at, 0, 'nt')
    tri, at = _array('i', data, at, 3 * nt, 'cap triangles')
    out = {'k': k, 'tri': tri, 'remeshed': remeshed}
    rest = len(data) - at
    if rest == 24 * k and k > 0:
        out['faired'], at = _array('d', data, at, 3 * k, 'faired positions')
    elif rest == 48 * k + 8 and k > 0:
        out['faired'], at = _array('d', data, at, 3 * k, 'faired positions')
        out['draped'], at = _array('d', data, at, 3 * k, 'draped positions')
        (out['dmax'],) = struct.unpack_from('<d', data, at)
    elif rest != 0:
        raise BadFile('%d bytes after the cap triangles fit no mode (k = %d)' % (rest, k))
    _check_indices(tri, np_ + k, 'cap triangles (is this the input of that run?)')
    return out


def write_ply(path, positions, faces, binary, comments):
    """positions: flat x, y, z; faces: flat triples of vertex indices."""
    nv, nface = len(positions) // 3, len(faces) // 3
    header = ['ply', 'format %s 1.0' % ('binary_little_endian' if binary else 'ascii')]
    header += ['comment ' + c for c in comments]
    header += ['element vertex %d' % nv, 'property double x', 'property double y', 'property double z',
               'element face %d' % nface, 'property list uchar int vertex_indices', 'end_header']
    with open(path, 'wb') as f:
        f.write(('\n'.join(header) + '\n').encode('ascii', 'replace'))
        if binary:
            xyz = array('d', positions)
            if sys.byteorder != 'little':
                xyz.byteswap()
            f.write(xyz.tobytes())
            tri = struct.Struct('<Biii')
            f.write(b''.join(tri.pack(3, faces[3 * t], faces[3 * t + 1], faces[3 * t + 2])
                             for t in range(nface)))
        else:
            # repr is the shortest text that reads back as the same double.
            f.write(''.join('%r %r %r\n' % (positions[3 * v], positions[3 * v + 1], positions[3 * v + 2])
                            for v in range(nv)).encode('ascii'))
            f.write(''.join('3 %d %d %d\n' % (faces[3 * t], faces[3 * t + 1], faces[3 * t + 2])
                            for t in range(nface)).encode('ascii'))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description='Write a velmor input or output file as a PLY mesh.',
        epilog='Input file: velmor_to_ply.py in.bin in.ply [--faces wall|cap|both]. '
               'Output file: velmor_to_ply.py out.bin out.ply --input in.bin '
               '[--positions remeshed|faired|draped] [--faces cap|both].')
    parser.add_argument('file', help='a velmor input file, or an output file with --input')
    parser.add_argument('ply', help='the PLY file to write')
    parser.add_argument('--input', metavar='IN.bin',
                        help='FILE is an output file of a run on IN.bin')
    parser.add_argument('--positions', choices=['remeshed', 'faired', 'draped'],
                        help='which positions of the created points (output files only); '
                             'default: the last the file holds')
    parser.add_argument('--faces', choices=['wall', 'cap', 'both'],
                        help='which triangles; default: both for an input file, cap for an output file')
    parser.add_argument('--binary', action='store_true', help='binary little-endian PLY instead of ASCII')
    args = parser.parse_args(argv)

    try:
        if args.input is None:
            if args.positions:
                raise BadFile('--positions needs an output file and --input')
            with open(args.file, 'rb') as f:
                inp = read_input(f.read())
            part = args.faces or 'both'
            faces = array('i')
            if part in ('wall', 'both'):
                faces.extend(inp['faces'])
            if part in ('cap', 'both'):
                faces.extend(inp['cap'])
            positions = inp['points']
            comments = ['velmor input %s: %s triangles' % (args.file, part)]
        else:
            with open(args.input, 'rb') as f:
                inp = read_input(f.read())
            with open(args.file, 'rb') as f:
                out = read_output(f.read(), len(inp['points']) // 3)
            if args.faces == 'wall':
                raise BadFile('an output file holds the cap; --faces wall needs the input file alone')
            which = args.positions or ('draped' if 'draped' in out else 'faired' if 'faired' in out
                                       else 'remeshed')
            if which not in out:
                raise BadFile('%s holds no %s positions (mode or k = 0)' % (args.file, which))
            positions = array('d', inp['points'])
            positions.extend(out[which])
            faces = array('i')
            if args.faces == 'both':
                faces.extend(inp['faces'])
            faces.extend(out['tri'])
            comments = ['velmor output %s over input %s: %s positions' % (args.file, args.input, which)]
        write_ply(args.ply, positions, faces, args.binary, comments)
    except (BadFile, OSError) as e:
        print('velmor_to_ply: %s' % e, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())
