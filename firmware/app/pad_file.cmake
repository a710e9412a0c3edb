# cmake -DFILE=F -DSIZE=N -P pad_file.cmake: pads F with zero bytes to N
# bytes; fails when F is larger already (the application outgrew its room).
file(SIZE ${FILE} size)
if(size GREATER SIZE)
    message(FATAL_ERROR "${FILE} is ${size} bytes, more than the ${SIZE} it may take")
endif()
execute_process(COMMAND truncate -s ${SIZE} ${FILE} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cannot pad ${FILE}")
endif()
