# The decoder's parsers of outside data. Included from fuzz/CMakeLists.txt after
# orvane_fuzz_target is defined (include(decoder/DecoderFuzz.cmake)), so paths are
# relative to fuzz/.
if(TARGET orvane_decoder AND COMMAND orvane_fuzz_target)
  orvane_fuzz_target(decoder_yuv_file decoder/YUVFileFuzz.cpp orvane_decoder)
endif()
