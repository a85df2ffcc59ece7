# Writes help2man's include file for kiln-send's manual page: the examples
# of its --help, each line as it stands. help2man would fill them into one
# paragraph.
#   cmake -DKILN_SEND=<kiln-send> -DOUTPUT=<file> -P kiln_send_examples.cmake
execute_process(COMMAND ${KILN_SEND} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(FIND "${help}" "\nExamples:\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "kiln-send --help has no Examples section")
endif()
math(EXPR at "${at} + 11")
string(SUBSTRING "${help}" ${at} -1 examples)
# Without the indentation of --help: the section indents them.
string(REPLACE "\n  " "\n" examples "\n${examples}")
string(SUBSTRING "${examples}" 1 -1 examples)
# roff: a backslash is \e, a minus that must stay one is \-.
string(REPLACE "\\" "\\e" examples "${examples}")
string(REPLACE "-" "\\-" examples "${examples}")
file(WRITE ${OUTPUT} "[=EXAMPLES]\n.nf\n${examples}.fi\n")
