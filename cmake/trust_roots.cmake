# gw_embed_trust_roots(<generated .cpp> <namespace> <header>): a source defining `kTrustRoots` (one PEM
# certificate per element) from Debian's copy of the Mozilla root program's list, read when the build is
# configured, so that the program never consults the system's store at run time.
set(GW_TRUST_ROOTS_DIR /usr/share/ca-certificates/mozilla CACHE PATH "Folder of the trusted root certificates (PEM)")

function(gw_embed_trust_roots out_cpp namespace header)
  file(GLOB files CONFIGURE_DEPENDS ${GW_TRUST_ROOTS_DIR}/*.crt)
  if(NOT files)
    message(FATAL_ERROR "no root certificates in ${GW_TRUST_ROOTS_DIR} (install ca-certificates)")
  endif()
  list(SORT files)
  set(cpp "// Generated from ${GW_TRUST_ROOTS_DIR} when the build was configured.\n")
  string(APPEND cpp "#include \"${header}\"\n\nnamespace ${namespace} {\nnamespace {\nconstexpr std::string_view kRoots[] = {\n")
  foreach(file IN LISTS files)
    file(READ ${file} pem)
    string(APPEND cpp "R\"PEM(${pem})PEM\",\n")
  endforeach()
  string(APPEND cpp "};\n}  // namespace\n\nconst std::span<const std::string_view> kTrustRoots(kRoots);\n\n}  // namespace ${namespace}\n")
  file(WRITE ${out_cpp}.new "${cpp}")
  configure_file(${out_cpp}.new ${out_cpp} COPYONLY)
endfunction()
