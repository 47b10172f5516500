# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# pellsorn joins the hosts line just before the first of resolve and dns, or at the end of a
# line with neither, when the package is installed (a first installation, or one after a
# remove): an upgrade leaves the line as the admin keeps it. Removing the last installed
# architecture takes it out again.
hosts before=resolve,dns pellsorn
hosts last pellsorn skip-if-present=pellsorn
