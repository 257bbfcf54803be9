# lowvox_cli_audio: the CLI's audio input path (libsndfile formats, raw PCM, resampling to
# 8 kHz with libsoxr). Included by tools/ and by the fuzz targets, whichever comes first.
if(NOT TARGET lowvox_cli_audio)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
  add_library(lowvox_cli_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_input.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/messages.cpp)
  target_include_directories(lowvox_cli_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(lowvox_cli_audio PUBLIC PkgConfig::SNDFILE PkgConfig::SOXR
                        PRIVATE lowvox_flags)
endif()
