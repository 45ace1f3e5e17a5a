# Runs at install time with CMAKE_INSTALL_PREFIX set to the chosen prefix.
if(IS_ABSOLUTE "${corvel_bindir}")
  set(program "${corvel_bindir}/${corvel_program_name}")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${corvel_bindir}/${corvel_program_name}")
endif()
if(IS_ABSOLUTE "${corvel_datadir}")
  set(applications "${corvel_datadir}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${corvel_datadir}/applications")
endif()

# Exec: one double-quoted argument, where ", `, $ and \ take a backslash; the value is then a
# desktop-file string, so every backslash is doubled, and % is doubled to stay literal.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(CORVEL_EXEC "\"${exec}\"")
# TryExec is a plain string: only the backslash needs escaping.
string(REPLACE "\\" "\\\\" CORVEL_TRYEXEC "${program}")

# One staging folder per prefix, so that two installs at once do not share a file.
string(MD5 prefix_hash "${CMAKE_INSTALL_PREFIX}")
set(staging "${corvel_staging}/${prefix_hash}")
configure_file("${corvel_desktop_template}" "${staging}/${corvel_desktop_name}" @ONLY)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${staging}/${corvel_desktop_name}")
file(REMOVE_RECURSE "${staging}")
