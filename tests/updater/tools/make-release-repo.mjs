// Builds a signed update repository holding one release archive given as a file, with the models of
// the update client's conformance tooling (tests/tools/tuf).
// Usage: node make-release-repo.mjs OUTDIR VERSION ARCHIVE
// Writes OUTDIR/root.json (the root to ship) and OUTDIR/repo/{metadata,targets}.
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/tuf/package.json'));
const { Metadata, Root, Timestamp, Snapshot, Targets, Key, MetaFile, TargetFile, Signature } = require('@tufjs/models');
const { canonicalize } = require('@tufjs/canonical-json');

const [out, version, archivePath] = process.argv.slice(2);
if (!out || !version || !archivePath) {
  console.error('usage: make-release-repo.mjs OUTDIR VERSION ARCHIVE');
  process.exit(2);
}

const expires = new Date(Date.now() + 30 * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z');
const sha = (algorithm, data) => crypto.createHash(algorithm).update(data).digest('hex');

function makeKey() {
  const pair = crypto.generateKeyPairSync('ed25519');
  const pub = pair.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex');
  const keyID = sha('sha256', canonicalize({ keytype: 'ed25519', scheme: 'ed25519', keyval: { public: pub } }));
  return {
    key: new Key({ keyID, keyType: 'ed25519', scheme: 'ed25519', keyVal: { public: pub } }),
    signer: (data) => new Signature({ keyID, sig: crypto.sign(null, data, pair.privateKey).toString('hex') }),
  };
}

const roles = ['root', 'timestamp', 'snapshot', 'targets'];
const keys = Object.fromEntries(roles.map((role) => [role, makeKey()]));
const signed = (role, body) => {
  const md = new Metadata(body);
  md.sign(keys[role].signer);
  return md;
};

const root = new Root({ version: 1, specVersion: '1.0.31', expires, consistentSnapshot: false });
for (const role of roles) root.addKey(keys[role].key, role);
const rootMd = signed('root', root);

const data = fs.readFileSync(archivePath);
const name = `quillora-${version}.tar.gz`;
const targets = signed('targets', new Targets({
  version: 1, specVersion: '1.0.31', expires,
  targets: { [name]: new TargetFile({ path: name, length: data.length,
    hashes: { sha256: sha('sha256', data), sha512: sha('sha512', data) },
    unrecognizedFields: { custom: { internal: { required: false } } } }) },
}));
const snapshot = signed('snapshot', new Snapshot({
  version: 1, specVersion: '1.0.31', expires, meta: { 'targets.json': new MetaFile({ version: 1 }) } }));
const timestamp = signed('timestamp', new Timestamp({
  version: 1, specVersion: '1.0.31', expires, snapshotMeta: new MetaFile({ version: 1 }) }));

const metadataDir = path.join(out, 'repo', 'metadata');
const targetsDir = path.join(out, 'repo', 'targets');
fs.mkdirSync(metadataDir, { recursive: true });
fs.mkdirSync(targetsDir, { recursive: true });
const write = (file, md) => fs.writeFileSync(path.join(metadataDir, file), JSON.stringify(md.toJSON()));
write('1.root.json', rootMd);
write('root.json', rootMd);
write('targets.json', targets);
write('snapshot.json', snapshot);
write('timestamp.json', timestamp);
fs.writeFileSync(path.join(targetsDir, name), data);
fs.writeFileSync(path.join(out, 'root.json'), JSON.stringify(rootMd.toJSON()));
