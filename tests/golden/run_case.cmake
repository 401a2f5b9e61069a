# Runs one golden case: the arguments in CASE/args (one per line, relative paths
# taken from the source folder), then compares standard output, standard error
# (with CPU and real times masked) and the exit status with CASE/stdout,
# CASE/stderr and CASE/status.
file(STRINGS ${CASE}/args arguments)
execute_process(COMMAND ${DORV} ${arguments}
                WORKING_DIRECTORY ${SOURCE}
                OUTPUT_VARIABLE actual_stdout
                ERROR_VARIABLE actual_stderr
                RESULT_VARIABLE actual_status)

function(mask_times text result)
    string(REGEX REPLACE "f: *[0-9]+\\.[0-9]+s   r: *[0-9]+\\.[0-9]+s   total: *[0-9]+\\.[0-9]+s \\[[0-9]+%\\]"
           "f:TIME   r:TIME   total:TIME [P%]" text "${text}")
    string(REGEX REPLACE "real-time spent = [0-9]+s" "real-time spent = Ns" text "${text}")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

mask_times("${actual_stderr}" actual_stderr)
file(READ ${CASE}/stdout expected_stdout)
file(READ ${CASE}/stderr expected_stderr)
file(READ ${CASE}/status expected_status)
string(STRIP "${expected_status}" expected_status)
mask_times("${expected_stderr}" expected_stderr)

get_filename_component(case_name ${CASE} NAME)
set(failed FALSE)
if(NOT "${actual_status}" STREQUAL "${expected_status}")
    message(SEND_ERROR "${case_name}: status ${actual_status}, expected ${expected_status}")
    set(failed TRUE)
endif()
foreach(stream stdout stderr)
    if(NOT "${actual_${stream}}" STREQUAL "${expected_${stream}}")
        file(MAKE_DIRECTORY ${WORK}/${case_name})
        file(WRITE ${WORK}/${case_name}/${stream} "${actual_${stream}}")
        message(SEND_ERROR "${case_name}: ${stream} differs; actual output in ${WORK}/${case_name}/${stream}")
        set(failed TRUE)
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "${case_name} failed")
endif()
