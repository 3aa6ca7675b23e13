#pragma once

// Converts the NUL-terminated text t_in in place between the Windows-1251 and
// KOI8-R Cyrillic code pages: direction "wk" or "kw". Bytes below 0x80 and
// everything after the first NUL are left alone.
void rus_conv(const char *to, char *t_in);
