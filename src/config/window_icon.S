    .section .rodata
    .global vantrel_window_icon_rgba
    .global vantrel_window_icon_rgba_end
vantrel_window_icon_rgba:
    .incbin VANTREL_WINDOW_ICON_PATH
vantrel_window_icon_rgba_end:
    .section .note.GNU-stack,"",@progbits
