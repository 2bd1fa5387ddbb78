// The two readings of season and episode side by side: a table of release
// names with what each reading gives, the parse call's arguments, reads that
// stay inside the name, and tags that change nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ku_internal.h"

namespace {

struct Row {
  const char* name;
  int32_t fixed_season, fixed_episode;  // -1 -1: the fixed rules find nothing
  int32_t wide_season, wide_episode;    // -1 -1: the wide reading finds no episode
};

// Every name is invented; each group is one way of writing the numbers.
const Row kRows[] = {
    // Season and episode markers.
    {"Harbor.Lights.S01E02.720p.HDTV.x264-FLEET.mkv", 1, 2, 1, 2},
    {"harbor.lights.s03e11.hdtv.xvid-fleet.avi", 3, 11, 3, 11},
    {"Harbor Lights - S02E07 - The Tide.mkv", 2, 7, 2, 7},
    {"Harbor_Lights_S04E01_1080p.mkv", 4, 1, 4, 1},
    {"HARBOR.LIGHTS.S05E22.FINAL.mkv", 5, 22, 5, 22},
    {"Harbor.Lights.s1e9.mkv", 1, 9, 1, 9},
    {"Harbor.Lights.S01.E05.mkv", 1, 5, 1, 5},
    {"Harbor Lights S01 E05.mkv", 1, 5, 1, 5},
    {"Harbor Lights S01 - E05.mkv", 1, 5, 1, 5},
    {"Harbor_Lights_S01_E05.mkv", 1, 5, 1, 5},
    {"Harbor Lights S01 EP05.mkv", -1, -1, 1, 5},
    {"Harbor Lights S01 Ep 05.mkv", -1, -1, 1, 5},
    {"Harbor.Lights.S01Ep05.mkv", 1, 5, 1, 5},
    {"Harbor.Lights.S01EP123.mkv", 1, 123, 1, 123},
    {"Harbor.Lights.S04E011.mkv", 4, 1, 4, 11},
    {"Harbor.Lights.S04E110.mkv", 4, 11, 4, 110},
    {"Quiz.Night.S2009E02.mkv", 20, 2, 2009, 2},
    {"Quiz.Night.S2021E145.720p.mkv", 20, 14, 2021, 145},
    {"Mill.Creek.S10E03.mkv", 10, 3, 10, 3},
    {"Mill.Creek.S100E03.mkv", 10, 3, 100, 3},
    {"Mill Creek E05 S02.mkv", 2, 5, 2, 5},
    {"Mill.CreekS01E02.mkv", 1, 2, 1, 2},
    {"Mill.Creek.S01E02.2019.1080p.mkv", 1, 2, 1, 2},
    {"Mill.Creek.2019.S01E02.mkv", 1, 2, 1, 2},
    {"Mill.Creek.S01E02.Pilot.Part.2.mkv", 1, 2, 1, 2},
    // Multi-episode names give the first episode.
    {"Mill.Creek.S01E01E02.mkv", 1, 1, 1, 1},
    {"Mill.Creek.S01E01-E02.mkv", 1, 1, 1, 1},
    {"Mill.Creek.S01E01-02.720p.mkv", 1, 1, 1, 1},
    {"Mill.Creek.S01E01E02E03.mkv", 1, 1, 1, 1},
    {"Mill Creek S02E05-E06 Double Feature.mkv", 2, 5, 2, 5},
    {"Mill.Creek.S01E09+E10.mkv", 1, 9, 1, 9},
    {"Mill.Creek.1x01-1x02.mkv", 1, 2, 1, 1},
    {"Mill.Creek.2x01x02.mkv", 1, 2, 2, 1},
    {"mill creek 2x01x02.mkv", 1, 2, 2, 1},
    {"Mill Creek - Ep 01-02.mkv", -1, -1, 1, 1},
    {"[Kiwi] Mill Creek - 01-02 [720p].mkv", -1, -1, 1, 1},
    // Specials and pilots: season or episode 0.
    {"Mill.Creek.S00E01.Behind.The.Scenes.mkv", 1, 1, 0, 1},
    {"Mill Creek S00E12.mkv", 1, 12, 0, 12},
    {"Mill.Creek.S01E00.Unaired.Pilot.mkv", -1, -1, 1, 0},
    {"Mill.Creek.S00E00.mkv", -1, -1, 0, 0},
    {"Mill Creek 0x05.mkv", -1, -1, 0, 5},
    {"Mill.Creek.Season.0.Episode.3.mkv", -1, -1, 0, 3},
    // Number x number.
    {"Mill Creek 2x05.mkv", 2, 5, 2, 5},
    {"Mill.Creek.2x05.HDTV.XviD.avi", 2, 5, 2, 5},
    {"1x05 Pilot.mkv", 1, 5, 1, 5},
    {"12x05.mkv", 12, 5, 12, 5},
    {"Mill Creek S1x2.mkv", 1, 2, 1, 2},
    {"Mill Creek 3x07 x264.mkv", 3, 7, 3, 7},
    {"Mill Creek 3X07.mkv", 3, 7, 3, 7},
    {"Mill Creek 1x100.mkv", -1, -1, 1, 100},
    {"Mill_Creek_4x12_[1280x720].mkv", 4, 12, 4, 12},
    {"Mill Creek 1920x1080 2x03.mkv", 2, 3, 2, 3},
    {"Mill.Creek.1280x720.mkv", -1, -1, -1, -1},
    {"Mill Creek [3840x2160].mkv", -1, -1, -1, -1},
    {"Mill Creek 2x05v2.mkv", 2, 5, 2, 5},
    {"Quiz.Night.2014x05.mkv", -1, -1, 2014, 5},
    {"Quiz Night 1920x800.mkv", -1, -1, -1, -1},
    {"Quiz Night 1920x1080 2014x05.mkv", -1, -1, 2014, 5},
    // Combined numbers: season and episode together.
    {"mill.creek.203.mkv", -1, -1, 2, 3},
    {"mill.creek.203.hdtv-lol.avi", -1, -1, 2, 3},
    {"Mill.Creek.112.HDTV.mkv", -1, -1, 1, 12},
    {"Mill Creek 1011 Harvest.mkv", 21, 1011, 10, 11},
    {"Mill.Creek.1204.mkv", -1, -1, 12, 4},
    {"mill_creek_415_dvdrip.avi", -1, -1, 4, 15},
    {"Mill.Creek.Cap.102.avi", -1, -1, 1, 2},
    {"Mill Creek [Cap.305][Spanish].avi", -1, -1, 3, 5},
    {"Mill.Creek.Cap1002.mkv", -1, -1, 10, 2},
    {"Mill.Creek.Cap.12.mkv", -1, -1, 1, 12},
    // Numbers between dots or underscores.
    {"Mill.Creek.05.mkv", -1, -1, 1, 5},
    {"Mill.Creek.05.720p.x264.mkv", -1, -1, 1, 5},
    {"Mill_Creek_07_DVB.avi", -1, -1, 1, 7},
    {"Mill_Creek_-_003_DVB.avi", -1, -1, 1, 3},
    {"Mill_Creek_-_12_(1280x720).mkv", -1, -1, 1, 12},
    {"Mill.Creek.Vol.2.09.mkv", -1, -1, 1, 9},
    {"[Kiwi] Mill Creek Vol.2 - 07 [720p].mkv", 1, 7, 1, 7},
    {"Mill.Creek.009.mkv", -1, -1, 1, 9},
    {"Mill.Creek.100.mkv", -1, -1, 1, 100},
    // Numbers in brackets.
    {"[Kiwi] Mill Creek [05].mkv", -1, -1, 1, 5},
    {"[Kiwi] Mill Creek [05][720p].mkv", -1, -1, 1, 5},
    {"[Kiwi][Mill Creek][05][1080P][GB].mp4", -1, -1, 1, 5},
    {"Mill Creek (01).mkv", -1, -1, 1, 1},
    {"Mill Creek (12) [DVD].mkv", -1, -1, 1, 12},
    {"[Kiwi] Mill Creek [105] [BD 1080p].mkv", -1, -1, 1, 105},
    // Space before the number.
    {"Mill Creek - 07.mkv", -1, -1, 1, 7},
    {"Mill Creek - 05v2.mkv", -1, -1, 1, 5},
    {"Mill Creek - 05v3 [720p].mkv", -1, -1, 1, 5},
    {"Mill Creek 01-12.mkv", -1, -1, 1, 1},
    {"Mill Creek - 12 [720p].mkv", 1, 12, 1, 12},
    {"Mill Creek - 12 END.mkv", 1, 12, 1, 12},
    {"Mill Creek 2 - 05.mkv", 1, 2, 1, 5},
    {"Room 104 - 03.mkv", 1, 104, 1, 3},
    {"Mill Creek - 05.5 Recap.mkv", -1, -1, 1, 5},
    {"Mill Creek 05 - The Storm.mkv", 1, 5, 1, 5},
    {"Mill Creek - 05 - The Storm.mkv", 1, 5, 1, 5},
    {"Mill Creek 07.mkv", -1, -1, 1, 7},
    // Number at the start.
    {"02 - Title.avi", -1, -1, 1, 2},
    {"02.avi", -1, -1, 1, 2},
    {"02 - The Storm.mkv", -1, -1, 1, 2},
    {"7 - 12 Angry Men.mkv", 1, 12, 1, 7},
    {"01. The Beginning.mkv", -1, -1, 1, 1},
    {"003.mkv", -1, -1, 1, 3},
    // Episode prefixes.
    {"Mill_Creek_ep_02.avi", -1, -1, 1, 2},
    {"Mill Creek Ep.02.mkv", -1, -1, 1, 2},
    {"Mill Creek EP06.mkv", -1, -1, 1, 6},
    {"Mill Creek Ep02.mkv", 1, 2, 1, 2},
    {"Mill Creek ep05.mkv", -1, -1, 1, 5},
    {"Mill.Creek.E05.mkv", 1, 5, 1, 5},
    {"Mill Creek E05.mkv", 1, 5, 1, 5},
    {"Mill Creek E05v2.mkv", 1, 5, 1, 5},
    {"Mill Creek EP 06 [720p].mkv", 1, 6, 1, 6},
    {"Mill Creek Ep. 11.mkv", -1, -1, 1, 11},
    {"Mill.Creek.Ep1003.mkv", 1, 10, 1, 1003},
    {"Mill Creek 2018 EP06.mkv", 1, 2018, 1, 6},
    {"Mill Creek E01-E03.mkv", 1, 1, 1, 1},
    // Words.
    {"Season 3 Episode 9.mkv", -1, -1, 3, 9},
    {"Mill Creek Season 3 Episode 9.mkv", -1, -1, 3, 9},
    {"Mill.Creek.Season.2.Episode.14.mkv", -1, -1, 2, 14},
    {"Mill Creek Season 2 Ep 5.mkv", -1, -1, 2, 5},
    {"Mill Creek - Season 1 - 05.mkv", -1, -1, 1, 5},
    {"Mill Creek Season2 Episode5.mkv", -1, -1, 2, 5},
    {"Episode 16.mkv", -1, -1, 1, 16},
    {"Mill Creek Episode 16.mkv", -1, -1, 1, 16},
    {"Mill.Creek.Episode.16.mkv", -1, -1, 1, 16},
    {"Mill Creek Episode16.mkv", 1, 16, 1, 16},
    {"Mill Creek Episodio 4.mkv", -1, -1, 1, 4},
    {"Mill Creek Staffel 2 Folge 5.mkv", 1, 2, 2, 5},
    {"Mill Creek Saison 3 Episode 2.mkv", 1, 3, 3, 2},
    {"Mill Creek Temporada 2 Capitulo 4.mkv", 1, 2, 2, 4},
    {"Part 3.mkv", -1, -1, 1, 3},
    {"Mill Creek Part 3.mkv", -1, -1, 1, 3},
    {"Mill.Creek.Pt.2.mkv", -1, -1, 1, 2},
    {"Mill.Creek.Part2.mkv", -1, -1, 1, 2},
    {"#17.mkv", -1, -1, 1, 17},
    {"Mill Creek #17.mkv", -1, -1, 1, 17},
    {"Mill Creek 1 of 6.mkv", 1, 1, 1, 1},
    {"Mill Creek (2 of 6).mkv", -1, -1, 1, 2},
    {"Mill.Creek.3of6.mkv", -1, -1, 1, 3},
    {"Mill.Creek.Part.4.of.6.mkv", -1, -1, 1, 4},
    {"第5话.mkv", -1, -1, 1, 5},
    {"[字幕组] 磨坊溪 第05话 [1080P].mp4", -1, -1, 1, 5},
    {"磨坊溪 第2季 第08集.mkv", -1, -1, 2, 8},
    {"磨坊溪 第12話.mkv", -1, -1, 1, 12},
    {"물방앗간 5화.mkv", -1, -1, 1, 5},
    {"[Kiwi] Mill Creek 2nd Season - 05 [720p].mkv", -1, -1, 2, 5},
    {"[Kiwi] Mill Creek 3rd Season 12 [720p].mkv", -1, -1, 3, 12},
    // Anime absolute numbering.
    {"[Kiwi] Mill Creek - 01 [1080p].mkv", 1, 1, 1, 1},
    {"[Kiwi] Mill Creek - 137 [1080p][ABCD1234].mkv", 1, 137, 1, 137},
    {"[Kiwi] Mill Creek - 1001 [1080p].mkv", 21, 1001, 1, 1001},
    {"[Kiwi]_Mill_Creek_-_24_[720p][5E0A91C2].mkv", -1, -1, 1, 24},
    {"[Kiwi] Mill Creek - 24 (BD 1080p AAC) [0F1E2D3C].mkv", 1, 24, 1, 24},
    {"[Kiwi] Mill Creek S2 - 05 [1080p].mkv", 1, 5, 2, 5},
    {"[Kiwi] Mill Creek 105 [720p].mkv", 1, 105, 1, 105},
    {"[Kiwi-Subs] Mill Creek - 12v2 [720p].mkv", -1, -1, 1, 12},
    {"[Kiwi] Mill Creek - 03 (1920x1080 HEVC 10bit).mkv", 1, 3, 1, 3},
    {"Mill Creek 1000 [1080p].mkv", 21, 1000, 1, 1000},
    {"Mill Creek - 1000 [1080p].mkv", 21, 1000, 1, 1000},
    {"[Kiwi] Mill Creek - 00 [720p].mkv", -1, -1, -1, -1},
    // Earlier numbers that are no episode.
    {"Mill Creek 2018 06 720p.mkv", 1, 2018, 1, 6},
    {"Mill Creek (2019) - 04.mkv", -1, -1, 1, 4},
    {"Mill Creek 2019 05.mkv", 1, 2019, 1, 5},
    {"Mill.Creek.2010.1x03.mkv", 1, 3, 1, 3},
    {"Mill Creek 24 - 05.mkv", 1, 24, 1, 5},
    {"Mill Creek 10 bit 05.mkv", 1, 10, 1, 5},
    {"Mill Creek 10-bit 05.mkv", -1, -1, 1, 5},
    {"Mill.Creek.DD5.1.07.mkv", -1, -1, 1, 7},
    {"Mill.Creek.07.DDP5.1.H.264.mkv", -1, -1, 1, 7},
    {"Mill.Creek.07.AAC2.0.x264.mkv", -1, -1, 1, 7},
    {"Mill.Creek.07.H.265.mkv", -1, -1, 1, 7},
    {"Mill.Creek.07.Atmos.7.1.mkv", -1, -1, 1, 7},
    {"Title720p_113.mkv", 1, 72, 1, 13},
    {"Mill Creek 12345 7.mkv", -1, -1, 1, 7},
    // CRC and hash tags.
    {"[Kiwi] Mill Creek - 05 [ABCD1234].mkv", 1, 5, 1, 5},
    {"Mill Creek 05 [DEADBEEF].mkv", 1, 5, 1, 5},
    {"Mill Creek - 05 (1A2B3C4D).mkv", 1, 5, 1, 5},
    {"[Kiwi] Mill Creek [5E01E02F].mkv", 1, 1, -1, -1},
    {"d41d8cd98f00b204e9800998ecf8427e.mkv", 1, 98, -1, -1},
    {"0cc175b9c0f1b6a831c399e269772661.avi", 1, 26, -1, -1},
    {"Mill Creek 05 3a7bd3e2360a3d29eea436fcfb7e44c7.mkv", 1, 5, 1, 5},
    // Release group, resolution, codec, audio and bit-depth tags.
    {"Mill.Creek.S02E03.2160p.UHD.BluRay.x265.10bit.HDR.DTS-HD.MA.5.1-RAW3N.mkv", 2, 3, 2, 3},
    {"Mill.Creek.S02E03.1080p.WEB-DL.DDP5.1.H.264-NTG.mkv", 2, 3, 2, 3},
    {"Mill.Creek.S02E03.720p.HDTV.x264-2HD.mkv", 2, 3, 2, 3},
    {"Mill.Creek.S02E03.480p.x264-mSD.mkv", 2, 3, 2, 3},
    {"[Kiwi] Mill Creek - 08 [1080p HEVC x265 10bit][Dual-Audio].mkv", 1, 8, 1, 8},
    {"Mill Creek - 08 [BD 1920x1080 x264 FLAC].mkv", 1, 8, 1, 8},
    {"Mill.Creek.08.1080i.HDTV.MPA2.0.H.264.mkv", -1, -1, 1, 8},
    {"Mill.Creek.1080p.WEB-DL.DD5.1.H264-GRP.mkv", -1, -1, -1, -1},
    {"Mill.Creek.2160p.HEVC.mkv", -1, -1, -1, -1},
    // Dates are no episode.
    {"Late.Talk.2018.06.15.Guest.Name.720p.HDTV.x264.mkv", -1, -1, -1, -1},
    {"Late Talk 2018-06-15.mkv", -1, -1, -1, -1},
    {"Late.Talk.15.06.2018.mkv", -1, -1, -1, -1},
    {"Late_Talk_2021_12_31_HDTV.mkv", -1, -1, -1, -1},
    {"Late Talk 2018 06 15 Guest.mkv", 1, 2018, -1, -1},
    {"Late.Talk.2018.06.15.S01E03.mkv", 1, 3, 1, 3},
    {"Evening.News.2023.01.09.1080p.WEB.h264.mkv", -1, -1, -1, -1},
    {"Late Talk June 15 2018.mkv", 1, 15, -1, -1},
    {"Late.Talk.15.Jun.2018.720p.mkv", -1, -1, -1, -1},
    {"Late Talk - May 3.mkv", -1, -1, -1, -1},
    {"Late.Talk.06.15.2018.mkv", -1, -1, -1, -1},
    {"You May Know - 05.mkv", -1, -1, 1, 5},
    // Season packs hold no episode.
    {"Mill.Creek.S01.1080p.WEB-DL.x264-GRP.mkv", -1, -1, -1, -1},
    {"Mill.Creek.S01.COMPLETE.720p.mkv", -1, -1, -1, -1},
    {"Mill Creek S01-S03 Complete.mkv", -1, -1, -1, -1},
    {"Mill Creek Season 2 Complete.mkv", -1, -1, -1, -1},
    {"Mill.Creek.Season.1.1080p.mkv", -1, -1, -1, -1},
    {"Mill Creek Season 3 (2019).mkv", -1, -1, -1, -1},
    {"Mill Creek S03 2011.mkv", -1, -1, -1, -1},
    {"[Kiwi] Mill Creek (01-12) [Batch].mkv", -1, -1, -1, -1},
    {"Mill Creek 2nd Season [1080p].mkv", -1, -1, -1, -1},
    {"磨坊溪 第2季.mkv", -1, -1, -1, -1},
    {"Mill Creek Seasons 1-5.mkv", -1, -1, -1, -1},
    {"Mill Creek S01-05 1080p.mkv", -1, -1, -1, -1},
    {"Mill Creek Season 1 Disc 2.mkv", -1, -1, -1, -1},
    {"Mill.Creek.S02.DVD3.mkv", -1, -1, -1, -1},
    {"Mill Creek Vol.3.mkv", -1, -1, -1, -1},
    // No number at all.
    {"Movie.2010.mkv", -1, -1, -1, -1},
    {"Se7en.mkv", 1, 7, -1, -1},
    {"Mill Creek.mkv", -1, -1, -1, -1},
    {"Mill.Creek.720p.mkv", -1, -1, -1, -1},
    {"Mill Creek (2019) [1080p].mkv", -1, -1, -1, -1},
    {"Mill Creek.2019.mkv", -1, -1, -1, -1},
    {"The.Orchard.1999.DVDRip.XviD.avi", -1, -1, -1, -1},
    {"Mill Creek Behind the Scenes.mkv", -1, -1, -1, -1},
    {".mkv", -1, -1, -1, -1},
    {"x264.mkv", -1, -1, -1, -1},
    // More release-style names.
    {"The.Copper.Kettle.S03E08.Steam.720p.AMZN.WEB-DL.DDP5.1.H.264-NTb.mkv", 3, 8, 3, 8},
    {"the.copper.kettle.s03e08.720p.hdtv.x264-killers.mkv", 3, 8, 3, 8},
    {"The Copper Kettle (2016) - S01E04 - Brass [WEBDL-1080p][EAC3 5.1][h264]-GRP.mkv", 1, 4, 1, 4},
    {"The Copper Kettle - 1x04 - Brass.mkv", 1, 4, 1, 4},
    {"The.Copper.Kettle.104.Brass.HDTV.XviD-AFG.avi", -1, -1, 1, 4},
    {"The Copper Kettle 104.mkv", -1, -1, 1, 4},
    {"The Copper Kettle - 104.mkv", -1, -1, 1, 104},
    {"The_Copper_Kettle_S01E04_Brass.mp4", 1, 4, 1, 4},
    {"The Copper Kettle Season 1 Episode 4 - Brass.mp4", -1, -1, 1, 4},
    {"The Copper Kettle - Episode 4 - Brass.mp4", 1, 4, 1, 4},
    {"The Copper Kettle Ep 4 Brass.mp4", 1, 4, 1, 4},
    {"The Copper Kettle E04 Brass.mp4", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.REPACK.PROPER.1080p.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.iNTERNAL.720p.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S1.E4.mkv", 1, 4, 1, 4},
    {"Copper Kettle s01 e04.mkv", 1, 4, 1, 4},
    {"Copper Kettle - s01e04 - Brass (720p).mkv", 1, 4, 1, 4},
    {"copper_kettle_1x04_brass.avi", 1, 4, 1, 4},
    {"Copper Kettle [1x04] Brass.avi", 1, 4, 1, 4},
    {"Copper Kettle (1x04).avi", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.Brass.German.DL.720p.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.VOSTFR.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.1080p.NF.WEB-DL.DDP5.1.Atmos.HDR.HEVC-GRP.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.480p.x264-mSD.mkv", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.mp4", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.m4v", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.ts", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04.webm", 1, 4, 1, 4},
    {"Copper.Kettle.S01E04", 1, 4, 1, 4},
    {"Copper Kettle S01E04 x265", 1, 4, 1, 4},
    {"Night.Ferry.S12E01.mkv", 12, 1, 12, 1},
    {"Night.Ferry.S07E99.mkv", 7, 99, 7, 99},
    {"Night Ferry S7E9.mkv", 7, 9, 7, 9},
    {"Night Ferry S07E09 S07E10.mkv", 7, 9, 7, 9},
    {"Night Ferry 7x9.mkv", 7, 9, 7, 9},
    {"Night Ferry 07x09.mkv", 7, 9, 7, 9},
    {"Night.Ferry.709.mkv", -1, -1, 7, 9},
    {"Night.Ferry.0709.mkv", -1, -1, 7, 9},
    {"Night.Ferry.S07.Extras.mkv", -1, -1, -1, -1},
    {"Night.Ferry.S07.Special.mkv", -1, -1, -1, -1},
    {"Night Ferry Season 07.mkv", -1, -1, -1, -1},
    {"Night Ferry Season 7 Episode 9.mkv", -1, -1, 7, 9},
    {"Night Ferry - Season 7 - Episode 9.mkv", -1, -1, 7, 9},
    {"Night Ferry Season 7 Ep9.mkv", -1, -1, 7, 9},
    {"Night Ferry - 709 [720p].mkv", 1, 709, 1, 709},
    {"[Kiwi] Night Ferry - 709 [720p].mkv", 1, 709, 1, 709},
    // Anime names.
    {"[Lantern] Paper Cranes - 01 [1080p].mkv", 1, 1, 1, 1},
    {"[Lantern] Paper Cranes - 12 END [1080p].mkv", 1, 12, 1, 12},
    {"[Lantern] Paper Cranes - 12.5 [1080p].mkv", -1, -1, 1, 12},
    {"[Lantern] Paper Cranes - OVA 2 [1080p].mkv", 1, 2, 1, 2},
    {"[Lantern] Paper Cranes S3 - 07 [1080p].mkv", 1, 7, 3, 7},
    {"[Lantern] Paper Cranes Season 3 - 07 [1080p].mkv", -1, -1, 3, 7},
    {"[Lantern] Paper Cranes - 07 (S3) [1080p].mkv", 1, 7, 3, 7},
    {"[Lantern] Paper Cranes 07 [1080p].mkv", 1, 7, 1, 7},
    {"[Lantern] Paper Cranes #07 [1080p].mkv", -1, -1, 1, 7},
    {"[Lantern] Paper Cranes Ep07 [1080p].mkv", 1, 7, 1, 7},
    {"[Lantern]Paper_Cranes_-_07_[BD][1080p][FLAC][0A1B2C3D].mkv", -1, -1, 1, 7},
    {"[Lantern] Paper Cranes - 1088 [1080p].mkv", 21, 1088, 1, 1088},
    {"[Lantern] Paper Cranes - 2012 [1080p].mkv", 1, 2012, -1, -1},
    {"(Lantern) Paper Cranes - 07 (1080p).mkv", 1, 7, 1, 7},
    {"Paper Cranes - 07 [Lantern][1080p].mkv", 1, 7, 1, 7},
    {"Paper Cranes 07 [1080p].mkv", 1, 7, 1, 7},
    {"Paper.Cranes.E07.1080p.mkv", 1, 7, 1, 7},
    {"[Lantern] Paper Cranes - 07v2 [1080p].mkv", -1, -1, 1, 7},
    {"[Lantern] Paper Cranes (2019) - 07 [1080p].mkv", 1, 7, 1, 7},
    {"[Lantern] 86 - 07 [1080p].mkv", 1, 86, 1, 7},
    {"[Lantern] Paper Cranes - 07 [1080p][Multiple Subtitle].mkv", 1, 7, 1, 7},
    {"[Lantern] Paper Cranes [07][HEVC][10bit].mkv", -1, -1, 1, 7},
    {"[纸鹤字幕组][纸鹤][07][GB][1080P].mp4", -1, -1, 1, 7},
    {"【纸鹤字幕组】纸鹤 第07话 1080P.mp4", -1, -1, 1, 7},
    {"纸鹤.第1季.第07集.mp4", -1, -1, 1, 7},
    // Harder negatives and traps.
    {"Paper Cranes 1080p.mkv", -1, -1, -1, -1},
    {"Paper Cranes 4K HDR.mkv", -1, -1, -1, -1},
    {"Paper.Cranes.2160p.mkv", -1, -1, -1, -1},
    {"Paper Cranes (2019).mkv", -1, -1, -1, -1},
    {"Paper Cranes [2019].mkv", -1, -1, -1, -1},
    {"Paper.Cranes.2019.720p.BluRay.x264.mkv", -1, -1, -1, -1},
    {"Paper Cranes x264-GRP.mkv", -1, -1, -1, -1},
    {"Paper Cranes 10bit.mkv", -1, -1, -1, -1},
    {"Paper Cranes H.264.mkv", -1, -1, -1, -1},
    {"Paper Cranes DTS 5.1.mkv", -1, -1, -1, -1},
    {"Paper Cranes AAC 2.0.mkv", -1, -1, -1, -1},
    {"Paper Cranes [ABCDEF12].mkv", -1, -1, -1, -1},
    {"Paper Cranes Sample.mkv", -1, -1, -1, -1},
    {"Paper Cranes Trailer.mkv", -1, -1, -1, -1},
    {"Paper Cranes 123456.mkv", -1, -1, -1, -1},
    {"Paper.Cranes.Complete.Series.mkv", -1, -1, -1, -1},
    {"Paper.Cranes.S01-S04.1080p.mkv", -1, -1, -1, -1},
    {"Paper Cranes Season 1-4.mkv", -1, -1, -1, -1},
    {"Paper.Cranes.1999.12.31.mkv", -1, -1, -1, -1},
    {"Paper.Cranes.31.12.1999.mkv", -1, -1, -1, -1},
    {"Paper Cranes 2020-02-29 Special.mkv", -1, -1, -1, -1},
    {"Paper Cranes Episode.mkv", -1, -1, -1, -1},
    {"Paper Cranes Season.mkv", -1, -1, -1, -1},
    {"Paper Cranes Part.mkv", -1, -1, -1, -1},
    {"Paper Cranes S.mkv", -1, -1, -1, -1},
    {"Paper Cranes E.mkv", -1, -1, -1, -1},
    {"Paper Cranes x.mkv", -1, -1, -1, -1},
    {"Paper Cranes - .mkv", -1, -1, -1, -1},
    {"Paper Cranes 0.mkv", -1, -1, -1, -1},
    {"Paper Cranes 2x.mkv", -1, -1, -1, -1},
    {"Paper Cranes Sx05.mkv", -1, -1, -1, -1},
    {"Paper Cranes ES05.mkv", -1, -1, -1, -1},
};

struct Read {
  int32_t rc, season, episode;
};

// Parses a copy of the name in a heap block of exactly its size, so that a
// read past the terminating zero is caught by AddressSanitizer.
Read parse_exact(const std::string& name, int32_t mode) {
  char* copy = static_cast<char*>(malloc(name.size() + 1));
  memcpy(copy, name.c_str(), name.size() + 1);
  Read r{0, 12345, 12345};
  r.rc = kumcat_parse_episode(copy, mode, &r.season, &r.episode);
  free(copy);
  return r;
}

void expect_read(const Read& r, int32_t season, int32_t episode, const std::string& what) {
  EXPECT_EQ(season >= 0 ? 1 : 0, r.rc) << what;
  EXPECT_EQ(season, r.season) << what;
  EXPECT_EQ(episode, r.episode) << what;
}

TEST(EpisodeReadings, TableInBothModes) {
  for (const Row& row : kRows) {
    expect_read(parse_exact(row.name, KUMCAT_EPISODES_FIXED), row.fixed_season, row.fixed_episode,
                std::string("fixed: ") + row.name);
    expect_read(parse_exact(row.name, KUMCAT_EPISODES_WIDE), row.wide_season, row.wide_episode,
                std::string("wide: ") + row.name);
  }
}

// The parse call records no text, so it cannot disturb the message of a
// setter that failed on another thread.
TEST(EpisodeReadings, ParseCallArguments) {
  kumcat_shutdown();
  ku_set_error("before");
  for (int32_t mode : {KUMCAT_EPISODES_FIXED, KUMCAT_EPISODES_WIDE}) {
    int32_t s = 7, e = 7;
    EXPECT_EQ(0, kumcat_parse_episode(nullptr, mode, &s, &e));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
    s = e = 7;
    EXPECT_EQ(0, kumcat_parse_episode("", mode, &s, &e));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
    s = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, &s, nullptr));
    EXPECT_EQ(-1, s);
    e = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, nullptr, &e));
    EXPECT_EQ(-1, e);
  }
  for (int32_t mode : {-1, 2, 100}) {
    int32_t s = 7, e = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, &s, &e)) << mode;
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
  }
  EXPECT_STREQ("before", kumcat_last_error());
  kumcat_shutdown();
}

TEST(EpisodeReadings, SettingRefusesUnknownModesAndShutdownRestoresFixed) {
  kumcat_shutdown();
  for (int32_t mode : {-1, 2}) {
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_episode_reading(mode));
    EXPECT_EQ("episode reading must be KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE (got " + std::to_string(mode) +
                  ")",
              kumcat_last_error());
  }
  EXPECT_EQ(KUMCAT_OK, kumcat_set_episode_reading(KUMCAT_EPISODES_WIDE));
  {
    ku_settings s;
    EXPECT_EQ(KUMCAT_EPISODES_WIDE, s.fresh().episode_reading);
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_episode_reading(3));
    EXPECT_EQ(KUMCAT_EPISODES_WIDE, s.fresh().episode_reading) << "a refused mode keeps the setting";
    kumcat_shutdown();
    EXPECT_EQ(KUMCAT_EPISODES_FIXED, s.fresh().episode_reading);
  }
}

// Every prefix of every name, each in a block of exactly its size: the wide
// reading stays inside the name and answers in its two shapes only.
TEST(EpisodeReadings, EveryPrefixStaysInBounds) {
  for (const Row& row : kRows) {
    const std::string full(row.name);
    for (size_t n = 0; n <= full.size(); n++) {
      const std::string part = full.substr(0, n);
      const Read r = parse_exact(part, KUMCAT_EPISODES_WIDE);
      if (r.rc == 1) {
        EXPECT_GE(r.season, 0) << part;
        EXPECT_GE(r.episode, 0) << part;
      } else {
        EXPECT_EQ(0, r.rc) << part;
        EXPECT_EQ(-1, r.season) << part;
        EXPECT_EQ(-1, r.episode) << part;
      }
    }
  }
}

// The name less its extension, and the extension with its dot ("" when the
// name ends in none of the table's extensions).
void split_extension(const std::string& name, std::string* stem, std::string* ext) {
  static const char* const kExts[] = {".mkv", ".mp4", ".avi", ".m4v", ".ts", ".webm"};
  for (const char* x : kExts) {
    const size_t n = strlen(x);
    if (name.size() >= n && name.compare(name.size() - n, n, x) == 0) {
      *stem = name.substr(0, name.size() - n);
      *ext = x;
      return;
    }
  }
  *stem = name;
  ext->clear();
}

// A resolution or codec tag added before the extension (or at the end of a
// name without one) gives the same reading.
TEST(EpisodeReadings, TagsBeforeTheExtensionChangeNothing) {
  static const char* const kTags[] = {" 1080p", ".720p", " [1080p]", ".2160p", ".x264",  ".x265",
                                      " HEVC",  ".H.264", ".10bit",  ".DDP5.1", " (720p)"};
  for (const Row& row : kRows) {
    std::string stem, ext;
    split_extension(row.name, &stem, &ext);
    const Read plain = parse_exact(row.name, KUMCAT_EPISODES_WIDE);
    for (const char* tag : kTags) {
      const std::string tagged = stem + tag + ext;
      const Read r = parse_exact(tagged, KUMCAT_EPISODES_WIDE);
      EXPECT_EQ(plain.rc, r.rc) << tagged;
      EXPECT_EQ(plain.season, r.season) << tagged;
      EXPECT_EQ(plain.episode, r.episode) << tagged;
    }
  }
}

// Names far longer than any release name: the numbers near the start are
// still read, and a name of a megabyte is read in one bounded pass.
TEST(EpisodeReadings, LongNames) {
  std::string words;
  for (int i = 0; i < 5000; i++) words += " Word";
  Read r = parse_exact("Show S02E05" + words + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 2, 5, "long name with a marker");
  r = parse_exact("Show - 07" + words + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 1, 7, "long name with a dash");
  r = parse_exact(std::string(1 << 20, 'a') + " - 07.mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 1, 7, "one long word");
  r = parse_exact(std::string(1 << 20, '.') + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, -1, -1, "no words");
}

}  // namespace
