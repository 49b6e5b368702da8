#!/usr/bin/env python3
"""Writes the bundled sample database (examples/demo/db by default).

Every entry is invented here: artist, album and track names are put
together from the word lists below with a fixed seed, so the output is the
same on every run. Tables of contents are made up too; each file is named by
the disc ID of its own table of contents, computed as velkd computes it.

A few entries are made to show particular answers of the server:
  - one disc is stored in two categories (an exact query at protocol level 4
    lists both; at lower levels the first category answers);
  - one disc has a twin whose tracks start a few seconds later (an inexact
    query with the twin's table of contents finds both);
  - some entries carry extended track data (stripped when strip_ext is set).

Files the script did not make (hand-made entries) are left alone.
Usage: tools/make_sample_db.py [database directory]
"""
import os
import random
import sys

CATEGORIES = ["blues", "classical", "folk", "jazz", "misc", "rock"]
PER_CATEGORY = 5
SEED = 4711

FIRST = ["Amber", "Copper", "Hollow", "Northern", "Quiet", "Velvet", "Iron",
         "Silver", "Paper", "Winter", "Drifting", "Harbour", "Orchard", "Lantern"]
SECOND = ["Foxes", "Kites", "Rivers", "Engines", "Sparrows", "Bells", "Ferns",
          "Wagons", "Mirrors", "Gardens", "Ladders", "Tides", "Stones", "Clocks"]
PEOPLE = ["Tamsin Rook", "Odile Varga", "Henrik Salo", "Priya Anand",
          "Joss Merriweather", "Ilse Brandauer", "Kofi Mensah", "Lena Sturm"]
WORDS = ["Morning", "Road", "Light", "Rain", "Song", "Night", "River", "Home",
         "Dust", "Glass", "Letter", "Station", "Window", "Field", "Fire",
         "Shadow", "Bridge", "Harvest", "Signal", "Lullaby", "Crossing", "Echo"]
FORMS = ["Suite", "Nocturne", "Sonata", "Study", "Prelude", "Variations"]


def digit_sum(n):
    return sum(int(c) for c in str(n))


def disc_id(offsets, length):
    checksum = sum(digit_sum(o // 75) for o in offsets) % 255
    return (checksum << 24) | ((length - offsets[0] // 75) << 8) | len(offsets)


def make_toc(rng, ntracks):
    offsets = [150 + rng.randrange(0, 40)]
    for _ in range(ntracks - 1):
        offsets.append(offsets[-1] + rng.randrange(120 * 75, 420 * 75))
    length = (offsets[-1] + rng.randrange(150 * 75, 400 * 75)) // 75
    return offsets, length


def artist(rng, category):
    if category == "classical":
        return rng.choice(PEOPLE)
    if rng.random() < 0.5:
        return "The %s %s" % (rng.choice(FIRST), rng.choice(SECOND))
    return rng.choice(PEOPLE)


def track_title(rng, category, i):
    if category == "classical":
        return "%s No. %d" % (rng.choice(FORMS), i + 1)
    a, b = rng.sample(WORDS, 2)
    return rng.choice(["%s %s", "The %s %s", "%s of the %s", "%s and %s"]) % (a, b)


def entry_text(title, tracks, offsets, length, extt, revision):
    lines = ["# qorn disc entry", "#", "# Track frame offsets:"]
    lines += ["#\t%d" % o for o in offsets]
    lines += ["#", "# Disc length: %d seconds" % length, "#",
              "# Revision: %d" % revision,
              "# Submitted via: sample-maker 1.0", "#",
              "DISCID=%08x" % disc_id(offsets, length),
              "DTITLE=" + title]
    lines += ["TTITLE%d=%s" % (i, t) for i, t in enumerate(tracks)]
    lines.append("EXTD=Sample entry made for the velkd demo.")
    lines += ["EXTT%d=%s" % (i, e) for i, e in enumerate(extt)]
    lines.append("PLAYORDER=")
    return "\n".join(lines) + "\n"


def make_disc(rng, category, offsets=None, length=None, title=None):
    if offsets is None:
        offsets, length = make_toc(rng, rng.randrange(3, 13))
    n = len(offsets)
    if title is None:
        album = "%s %s" % (rng.choice(WORDS), rng.choice(WORDS + FORMS))
        title = "%s / %s" % (artist(rng, category), album)
    tracks = [track_title(rng, category, i) for i in range(n)]
    extt = [""] * n
    if rng.random() < 0.3:
        extt[rng.randrange(n)] = "Recorded in one take."
    return entry_text(title, tracks, offsets, length, extt, rng.randrange(0, 4))


def write(root, category, offsets, length, text):
    path = os.path.join(root, category, "%08x" % disc_id(offsets, length))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    return path


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "examples", "demo", "db")
    rng = random.Random(SEED)
    made = []
    for category in CATEGORIES:
        for _ in range(PER_CATEGORY):
            offsets, length = make_toc(rng, rng.randrange(3, 13))
            made.append(write(root, category, offsets, length,
                              make_disc(rng, category, offsets, length)))

    # One disc known in two categories.
    offsets, length = make_toc(rng, 8)
    title = "The Copper Kites / Crossing Signals"
    for category in ("rock", "misc"):
        made.append(write(root, category, offsets, length,
                          make_disc(rng, category, offsets, length, title)))

    # A disc and its twin pressing: every track starts 3 seconds later.
    offsets, length = make_toc(rng, 10)
    made.append(write(root, "jazz", offsets, length,
                      make_disc(rng, "jazz", offsets, length, "Odile Varga / Night Trains")))
    later = [offsets[0]] + [o + 225 for o in offsets[1:]]
    made.append(write(root, "jazz", later, length + 3,
                      make_disc(rng, "jazz", later, length + 3,
                                "Odile Varga / Night Trains (second pressing)")))

    for p in made:
        print(os.path.relpath(p, root))


if __name__ == "__main__":
    main()
