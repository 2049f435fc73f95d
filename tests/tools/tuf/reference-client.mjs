// Runs the reference client (tuf-js) on a served repository and prints one JSON line:
// {"ok":true,"target":{...}} or {"ok":false,"error":"..."}.
// Usage: node reference-client.mjs TRUSTED_ROOT METADATA_DIR BASE_URL [TARGET_NAME] [TIMEOUT_MS] [REPEAT]
// METADATA_DIR keeps its content between runs; TRUSTED_ROOT is copied there only when it has no root.json.
// With REPEAT > 1 the forced check runs that many times on fresh copies and "millis" holds each run's time.
import { Updater } from 'tuf-js';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [trustedRoot, metadataDir, baseUrl, targetName, timeoutMs, repeat] = process.argv.slice(2);

async function run(dir) {
  fs.mkdirSync(dir, { recursive: true });
  if (!fs.existsSync(path.join(dir, 'root.json'))) fs.copyFileSync(trustedRoot, path.join(dir, 'root.json'));
  const targetDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tufjs-targets-'));
  try {
    const updater = new Updater({
      metadataBaseUrl: `${baseUrl}/metadata`, targetBaseUrl: `${baseUrl}/targets`, metadataDir: dir, targetDir,
      config: { fetchTimeout: Number(timeoutMs || 10000), fetchRetry: 0 },
    });
    await updater.refresh();
    if (!targetName) return { ok: true };
    const info = await updater.getTargetInfo(targetName);
    if (!info) return { ok: false, error: `no target ${targetName}` };
    await updater.downloadTarget(info);
    return { ok: true, target: { path: info.path, length: info.length, custom: info.custom ?? null } };
  } finally {
    fs.rmSync(targetDir, { recursive: true, force: true });
  }
}

try {
  const times = Number(repeat || 1);
  if (times > 1) {
    const millis = [];
    for (let i = 0; i < times; i++) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tufjs-bench-'));
      const start = process.hrtime.bigint();
      await run(dir);
      millis.push(Number(process.hrtime.bigint() - start) / 1e6);
      fs.rmSync(dir, { recursive: true, force: true });
    }
    console.log(JSON.stringify({ ok: true, millis }));
  } else {
    console.log(JSON.stringify(await run(metadataDir)));
  }
} catch (error) {
  console.log(JSON.stringify({ ok: false, error: `${error?.name}: ${error?.message}` }));
}
