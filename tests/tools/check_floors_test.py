#!/usr/bin/env python3
"""The floor check on small planted trees: each case is one file and one include."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_floors.py")

CASES = [
    # (file under src/, its include line, refused?, a word the refusal names)
    ("db/planted.cpp", '#include "shell/page_bridge.hpp"', True, "src/db/planted.cpp:2"),
    ("runtime/x.cpp", '#include "bridge/commands.hpp"', True, "étage 3"),
    ("imap/session.cpp", '#include "bridge/commands.hpp"', True, "n'inclut jamais"),
    ("formats/mime.cpp", '#include "bridge/router.hpp"', True, "n'inclut jamais"),
    ("spaces/x.cpp", '#include <gtk/gtk.h>', True, "seul src/shell/"),
    ("brand_new_room/x.cpp", '#include "util/text.hpp"', True, "n'a pas d'étage"),
    ("mail/imap_client/pool.cpp", '#include "imap/session.hpp"', False, ""),
    ("register/appel_context/lease.cpp", '#include "db/conn.hpp"', False, ""),
    ("shell/gtk_window.cpp", '#include <webkit2/webkit2.h>', False, ""),
    ("app/run.cpp", '#include "shell/application.hpp"', False, ""),
    ("util/text.cpp", '#include "util/text.hpp"', False, ""),
    ("main.cpp", '#include "app/run.hpp"', False, ""),
]


class FloorCheck(unittest.TestCase):
    def test_cases(self):
        for relative, include, refused, named in CASES:
            with self.subTest(file=relative, include=include), tempfile.TemporaryDirectory() as root:
                src = os.path.join(root, "src")
                path = os.path.join(src, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("// planted\n" + include + "\n")
                run = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
                self.assertEqual(run.returncode, 1 if refused else 0, run.stdout + run.stderr)
                if refused:
                    self.assertIn(named, run.stdout)


if __name__ == "__main__":
    unittest.main()
