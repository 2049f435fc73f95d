# Runs inside xterm: reads the terminal's bytes unprocessed, echoes them (so xterm draws, as it
# does for a shell) and appends them to FILE. Writes FILE.ready once the terminal is raw.
import os
import sys
import tty

path = sys.argv[1]
tty.setraw(0)
with open(path, "ab", buffering=0) as out:
    open(path + ".ready", "w").close()
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        out.write(data)
        os.write(1, data)
