# The time processors: ostimer, zarn_realtime, zarn_timer and
# zarn_timestamp_normalizer.
set(_time_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_epcore)
    zarn_ep_part(zarn_ep_time
        SOURCES
            ${_time_dir}/ostimer.cpp
            ${_time_dir}/realtime.cpp
            ${_time_dir}/timer.cpp
            ${_time_dir}/timestamp_normalizer.cpp
        LIBS zarn_epcore)
endif()

if(TARGET zarn_ep_time)
    zarn_test(time_test SOURCES ${_time_dir}/time_test.cpp LIBS zarn_ep_time zarn_epcore LABELS tsan)
endif()
