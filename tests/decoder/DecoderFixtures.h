#pragma once
// Media for the decoder tests, made with the ffmpeg command line at test time, and a few
// lines of plain libavcodec that decode pictures independently of the decoder under test.

#include "AVPtr.h"
#include "TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::test {

// H.264 with B-frames and AAC in MP4; SAR 4:3, BT.709 tags, title and stream metadata.
std::filesystem::path mediaMp4H264();
// MPEG-2 video and MP2 audio in MPEG-TS (one program).
std::filesystem::path mediaTsMpeg2();
// An H.264 elementary stream.
std::filesystem::path mediaRawH264();
// Audio only: PCM in WAV.
std::filesystem::path mediaWav();
// MOV with H.264, AAC, a mov_text subtitle and a timecode data track.
std::filesystem::path mediaMovSubtitleData();
// Raw yuv420p pictures 64x48 with a name no demuxer recognises.
std::filesystem::path mediaRawYuvUnknownName();
// Lossless pictures (FFV1 in MKV) of the given pixel format and size.
std::filesystem::path mediaFfv1(const std::string& pixFmt, int width, int height);

// Full-range (yuvj420p) MJPEG pictures in MKV.
std::filesystem::path mediaMjpegFullRange();

// MPEG-2 video with B-frames and open GOPs in MPEG-TS, audio beside it.
std::filesystem::path mediaTsMpeg2OpenGop();
// Matroska whose first stream is audio and second H.264 video with B-frames.
std::filesystem::path mediaAudioFirstH264();
// 10-bit HEVC in Matroska.
std::filesystem::path mediaHevc10();
// An H.264 elementary stream whose picture size changes in the middle (two coded
// sequences one after the other), written once per build tree.
std::filesystem::path mediaSizeChangeH264();
// Matroska with H.264 video (B-frames), two audio streams (AAC 44.1 kHz stereo, then MP3
// 48 kHz mono) and a SubRip subtitle stream.
std::filesystem::path mediaMkvTwoAudioSubtitle();
// Sorenson H.263 (FLV1, a codec without a parser) in FLV: pictures I P P I P P I.
std::filesystem::path mediaFlv1();
// 44.1 kHz signed 16-bit stereo PCM in WAV.
std::filesystem::path mediaWav44Stereo();
// MPEG-TS of H.264 with B-frames whose picture size changes after 2 s (two coded
// sequences one after the other), MP2 audio beside it.
std::filesystem::path mediaTsSizeChange();
// MP4 with H.264, AAC and a mov_text subtitle whose first line holds commas
// ("Hello, big world"), the second none ("plain line").
std::filesystem::path mediaMp4CommaSubtitle();
// 24 pictures a second of H.264 with B-frames in Matroska, whose millisecond time stamps
// are rounded (41.67 ms a picture), 3 s with a key picture every 12.
std::filesystem::path mediaMkv24Rounded();

// MPEG-2 video and mono 48 kHz MP2 audio in MPEG-TS whose first packet is audio, so that
// the first 320 bytes tell nothing of the picture size.
std::filesystem::path mediaTsAudioFirst();

// The first `count` pictures of the first video stream, decoded with libavcodec.
std::vector<AVFramePtr> decodePictures(const std::filesystem::path& file, int count);

}  // namespace orvane::test

namespace orvane::test {

// Matroska with two video streams, MPEG-4 Part 2 320x240 (whose parser reads no picture
// size) before H.264 160x120 with B-frames, and two audio streams, AAC 22050 Hz mono before
// AC-3 48 kHz 5.1: every stream differs from the other of its kind.
std::filesystem::path mediaMkvTwoVideoTwoAudio();
// MPEG-PS of MPEG-2 video and MP2 audio, where FFmpeg gives many packets no byte position.
std::filesystem::path mediaPsMpeg2();
// NUT of MPEG-4 video and "text" subtitles (cues at 0.5, 1.5 and 2.5 s) whose second cue
// starts with a zero byte, so that it decodes to no subtitle; written once per build tree.
std::filesystem::path mediaNutTextEmptyCue();
// MPEG-TS whose first 2 s hold audio only; H.264 160x120 follows for 1 s.
std::filesystem::path mediaTsLateVideo();
// H.264 with B-frames in MP4 with a single key picture among 525 (64x48, 25 a second).
std::filesystem::path mediaMp4SingleGop();

}  // namespace orvane::test
