// Debian's chromium as an X client of the display in $DISPLAY (not headless: key events must come
// from the X server), with one focused textarea, for tests that type or paste into it. Speaks the
// line protocol of tests/support/x11/text_target.h on standard input and output; the ready line
// names the browser's top-level window and the browser process, which reads the X events.
//
//   node textarea.mjs
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: false,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-position=0,0', '--window-size=800,600',
    '--host-resolver-rules=MAP * ~NOTFOUND',
  ],
});
const page = await browser.newPage();
await page.setContent('<textarea id="t" style="width:95vw;height:90vh"></textarea>');
// The browser process is the one chromium this script started.
const pid = Number(execFileSync('pgrep', ['-o', '-P', String(process.pid), 'chromium']).toString().trim());

// The top-level window of the browser process (the one with a title).
const windowId = () => {
  for (let i = 0; i < 200; i++) {
    try {
      const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).toString().trim().split('\n');
      if (ids[0]) return Number(ids[ids.length - 1]);
    } catch (error) {
      // not mapped yet
    }
    execFileSync('sleep', ['0.05']);
  }
  throw new Error('no browser window');
};

const focus = async () => {
  const id = windowId();
  execFileSync('xdotool', ['windowactivate', '--sync', String(id)]);
  await page.bringToFront();
  await page.focus('#t');
  await page.waitForFunction(() => document.hasFocus() && document.activeElement.id === 't');
  return id;
};

const reply = (line) => process.stdout.write(line + '\n');
reply(`READY 0x${(await focus()).toString(16)} ${pid}`);

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line === 'dump') {
    const text = await page.$eval('#t', (element) => element.value);
    reply('TEXT ' + Buffer.from(text, 'utf8').toString('hex'));
  } else if (line === 'clear') {
    await page.$eval('#t', (element) => { element.value = ''; });
    reply('OK');
  } else if (line === 'focus') {
    await focus();
    reply('OK');
  } else if (line === 'quit') {
    break;
  } else {
    reply('ERROR unknown command');
  }
}
await browser.close();
