// The helper's information property list, carried in the executable itself
// (ELF section __info_plist) so that the identity travels with the signed
// file. The bytes are the XML text exactly, with no NUL added; the section is
// allocated, so the linker keeps it, and `objcopy --dump-section
// __info_plist=FILE` returns the list.

#ifndef QUORBI_INFO_PLIST_PATH
#error "QUORBI_INFO_PLIST_PATH must name the generated property list"
#endif

asm(".pushsection __info_plist,\"a\",@progbits\n"
    ".incbin \"" QUORBI_INFO_PLIST_PATH "\"\n"
    ".popsection\n");
