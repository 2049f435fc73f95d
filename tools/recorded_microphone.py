#!/usr/bin/env python3
"""Runs a program with a capture device that plays a WAV recording at real speed, for a machine
without a microphone.

The device is the ALSA PCM "quillora_recording", which is also ALSA's "default" for the program, so
PortAudio lists both and takes the recording as the default input. Each recording the program makes
hears the file from its start, followed by silence; once nobody has read for a moment, the next
reader starts from the file's start again.

The program sees the device through a private ALSA configuration (ALSA_CONFIG_PATH) whose `file` PCM
reads the audio from a socket that the program inherits. Every read of the PCM waits until all it
asks for has come (SO_RCVLOWAT), and the audio is written to the socket by the wall clock, so a
recording of 3 s holds 3 s of the file, never more.
"""
import argparse
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import wave

DEVICE = "quillora_recording"
BASE_CONFIG = "/usr/share/alsa/alsa.conf"
TICK_SECONDS = 0.01
MOST_BEHIND_SECONDS = 0.1  # after a wait for a reader, go on from now: never faster than real time
IDLE_SECONDS = 0.3  # nobody read for this long: the recording has ended
ALSA_FORMATS = {1: "U8", 2: "S16_LE", 3: "S24_3LE", 4: "S32_LE"}  # by bytes per sample


class Recording:
    """The samples of a PCM WAV file and the ALSA format that describes them."""

    def __init__(self, path):
        try:
            with wave.open(path, "rb") as file:
                self.channels = file.getnchannels()
                self.sample_width = file.getsampwidth()
                self.rate = file.getframerate()
                self.frames = file.readframes(file.getnframes())
        except (OSError, EOFError, wave.Error) as error:
            raise ValueError(f"{path} is not a WAV file of PCM samples ({error})") from error
        if self.sample_width not in ALSA_FORMATS or not self.frames:
            raise ValueError(f"{path} holds no 8, 16, 24 or 32-bit PCM samples")
        self.frame_bytes = self.channels * self.sample_width
        self.silence = b"\x80" * self.sample_width if self.sample_width == 1 else bytes(self.sample_width)

    @property
    def seconds(self):
        return len(self.frames) / self.frame_bytes / self.rate

    def audio_at(self, position, length):
        """`length` bytes from byte `position` on, silence past the file's end."""
        part = self.frames[position:position + length]
        missing = length - len(part)
        return part + self.silence * (missing // self.sample_width)


def write_alsa_configuration(folder, recording, read_fd):
    """The top ALSA configuration for the program: the system's, the device, and "default" naming it."""
    device = os.path.join(folder, "device.conf")
    default = os.path.join(folder, "default.conf")
    with open(device, "w", encoding="utf-8") as out:
        out.write(f"""<{BASE_CONFIG}>
pcm.{DEVICE} {{
  type plug
  slave {{
    pcm {{
      type file
      slave.pcm {{ type null }}
      file "/dev/null"
      infile {read_fd}
      format "raw"
    }}
    format {ALSA_FORMATS[recording.sample_width]}
    rate {recording.rate}
    channels {recording.channels}
  }}
}}
# The system's configuration loads /etc/asound.conf and ~/.asoundrc by its hook 0, after this file
# is read, and those often name a "default" of their own; hook 1 runs after them.
@hooks.1 {{ func load files [ "{default}" ] errors false }}
""")
    with open(default, "w", encoding="utf-8") as out:
        out.write(f"pcm.!default {DEVICE}\n")
    return device


class Player:
    """Writes the recording into the socket by the wall clock; starts it anew after each reading."""

    def __init__(self, recording, reader, writer):
        self.recording = recording
        self.reader = reader  # our copy of the program's end: how much waits there, and emptied on a restart
        self.writer = writer
        self.stopped = threading.Event()

    def queued(self):
        count = fcntl.ioctl(self.reader.fileno(), termios.FIONREAD, struct.pack("i", 0))
        return struct.unpack("i", count)[0]

    def drain(self):
        while True:
            try:
                if not self.reader.recv(65536, socket.MSG_DONTWAIT):
                    return
            except BlockingIOError:
                return

    def run(self):
        bytes_per_second = self.recording.rate * self.recording.frame_bytes
        position = 0  # bytes of the recording written since its start
        written = 0  # bytes written in all
        consumed = 0  # bytes the program has read
        restarted = True  # the next reader hears the file from its start
        last_read = time.monotonic()
        owed = 0.0  # seconds of audio due by the clock but not written yet
        previous = time.monotonic()
        while not self.stopped.is_set():
            now = time.monotonic()
            owed = min(owed + now - previous, MOST_BEHIND_SECONDS)
            previous = now
            read_so_far = written - self.queued()
            if read_so_far != consumed:
                consumed = read_so_far
                last_read = now
                restarted = False
            elif not restarted and now - last_read > IDLE_SECONDS:
                self.drain()
                consumed = written
                position = 0
                restarted = True
            frames = int(owed * self.recording.rate)
            if frames > 0:
                chunk = self.recording.audio_at(position, frames * self.recording.frame_bytes)
                try:
                    sent = self.writer.send(chunk, socket.MSG_DONTWAIT)
                except BlockingIOError:  # nobody reads, or not yet
                    sent = 0
                position += sent
                written += sent
                owed -= sent / bytes_per_second
            time.sleep(TICK_SECONDS)


def run(recording, command):
    reader, writer = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    # Each read waits for all it asks for, so the PCM never hands out a partly filled buffer.
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 2**31 - 1)
    # Little audio waits in the socket: a new recording starts with the file's first samples.
    writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2048)
    reader.set_inheritable(True)
    player = Player(recording, reader, writer)
    feeder = threading.Thread(target=player.run, daemon=True)
    feeder.start()
    with tempfile.TemporaryDirectory(prefix="quillora-recording-") as folder:
        environment = dict(os.environ, ALSA_CONFIG_PATH=write_alsa_configuration(folder, recording, reader.fileno()))
        program = subprocess.Popen(command, env=environment, pass_fds=[reader.fileno()])
        # Ctrl+C reaches the program from the terminal; it ends, and so does this script.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for number in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda received, _frame: program.send_signal(received))
        status = program.wait()
    player.stopped.set()
    feeder.join()
    return status if status >= 0 else 128 - status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", help="a WAV file of PCM samples (any rate and channel count)")
    parser.add_argument("command", nargs="*", help="the program and its arguments, after --")
    parser.add_argument("--check", action="store_true", help="only check that the recording can be played")
    args = parser.parse_args()
    try:
        recording = Recording(args.recording)
    except ValueError as error:
        sys.exit(f"recorded_microphone.py: {error}")
    if args.check:
        print(f"{args.recording}: {recording.seconds:.1f} s at {recording.rate} Hz, {recording.channels} channel(s)")
        return 0
    if not args.command:
        parser.error("no program given")
    return run(recording, args.command)


if __name__ == "__main__":
    sys.exit(main())
