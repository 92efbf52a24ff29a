# The overlay's parsers of outside data. Included from fuzz/CMakeLists.txt after
# orvane_fuzz_target is defined (include(overlay/OverlayFuzz.cmake)), so paths are
# relative to fuzz/ and FuzzCheck.h is found there.
if(TARGET orvane_overlay AND COMMAND orvane_fuzz_target)
  orvane_fuzz_target(overlay_header overlay/HeaderFuzz.cpp orvane_overlay)
  orvane_fuzz_target(overlay_selections overlay/SelectionsFuzz.cpp orvane_overlay)
  orvane_fuzz_target(overlay_key_frames overlay/KeyFramesFuzz.cpp orvane_overlay)
endif()
