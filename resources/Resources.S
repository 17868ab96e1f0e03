/* The module's resources, embedded at build time as one resource directory in a section of
   its own (see platform/module/module_resources.h for the layout). Both the module's own code
   (Resources.h) and a reader of the module file find them there. The embedded files are not
   tracked as dependencies: touch this file after changing one of them. */

  .section .quenlo_rsrc, "a", @progbits
  .balign 16
  .globl quenlo_resources_begin
  .hidden quenlo_resources_begin
  .globl quenlo_resources_end
  .hidden quenlo_resources_end

/* One directory entry: type name (zero-padded to 12 bytes), id, offset, size. */
.macro entry type, id, label
  0:
  .ascii "\type"
  .fill 12 - (. - 0b), 1, 0
  .long \id
  .long \label - quenlo_resources_begin
  .long \label\()_end - \label
.endm

.macro resource label, file
  .balign 4
\label:
  .incbin "\file"
\label\()_end:
.endm

quenlo_resources_begin:
  .ascii "QRSC"
  .long 1                                /* format */
  .long 6                                /* entries */
  entry BITMAP, 1, toolbox_bmp
  entry BITMAP, 202, face_bmp
  entry DIALOG, 200, prop_page_dialog
  entry STRINGTABLE, 1, string_table
  entry VERSION, 1, version_block
  entry TYPELIB, 1, type_library

  resource toolbox_bmp, "resources/toolbox.bmp"
  resource face_bmp, "resources/face.bmp"
  resource prop_page_dialog, "resources/QuenloPropPage.dialog"
  resource string_table, "resources/Quenlo.strings"
  resource version_block, "resources/Quenlo.version"
  resource type_library, "resources/Quenlo.typelib"
quenlo_resources_end:

  .section .note.GNU-stack, "", @progbits
