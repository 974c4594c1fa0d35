# Action lists and dispatch stand alone (the log dump links them without
# instances); event-processor records, instances, instruments and
# workers need the value model and expressions.
set(_ep_dir ${CMAKE_CURRENT_SOURCE_DIR})
zarn_lib_part(zarn_eal SOURCES ${_ep_dir}/action_list.cpp LIBS zarn_base)

zarn_test(action_list_test SOURCES ${_ep_dir}/action_list_test.cpp
    LIBS zarn_eal zarn_testsupport zarn_base)
zarn_test(action_list_stress_test SOURCES ${_ep_dir}/action_list_stress_test.cpp
    LIBS zarn_eal zarn_base LABELS tsan)

if(TARGET zarn_types AND TARGET zarn_expr)
    zarn_lib_part(zarn_epcore
        SOURCES
            ${_ep_dir}/ep_spec.cpp
            ${_ep_dir}/ep_inst.cpp
            ${_ep_dir}/instrument.cpp
            ${_ep_dir}/type_list.cpp
            ${_ep_dir}/worker.cpp
        LIBS zarn_eal zarn_types zarn_expr zarn_base)
endif()

if(TARGET zarn_epcore)
    zarn_test(ep_inst_test SOURCES ${_ep_dir}/ep_inst_test.cpp
        LIBS zarn_epcore zarn_testsupport LABELS tsan)
endif()

if(TARGET zarn_epcore)
    zarn_test(worker_test SOURCES ${_ep_dir}/worker_test.cpp LIBS zarn_epcore LABELS tsan)
endif()

if(TARGET zarn_epcore)
    zarn_fuzz(type_list_fuzz SOURCES ${_ep_dir}/type_list_fuzz.cpp LIBS zarn_epcore)
endif()
