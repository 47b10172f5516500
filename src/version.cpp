// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// version.cpp - the daemon's version, "pellsorn VERSION", as a plain string in its binary: the
// daemon takes no options, so `strings` finds it there for a crash report (pellsorn(8)).
// Nothing refers to it; `used` keeps it in the object, which is linked whole.
[[gnu::used]] static const char version_text[] = "pellsorn " PELLSORN_VERSION;
