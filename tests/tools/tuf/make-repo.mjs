// Builds one signed update repository per conformance scenario with @tufjs/models.
// Usage: node make-repo.mjs SCENARIO OUTDIR
// Writes OUTDIR/root.json (the root the clients start from), OUTDIR/repo/{metadata,targets} and, for
// scenarios that change the repository between two runs, OUTDIR/repo2/{metadata,targets}.
import { Metadata, Root, Timestamp, Snapshot, Targets, Key, MetaFile, TargetFile, Signature } from '@tufjs/models';
import { canonicalize } from '@tufjs/canonical-json';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const APP = 'quillora';
const DAY = 86400e3;
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');
const FUTURE = iso(Date.now() + 30 * DAY);
const PAST = iso(Date.now() - DAY);
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const sha512 = (buf) => crypto.createHash('sha512').update(buf).digest('hex');

function makeKey(type = 'ed25519') {
  let pair, keyType, scheme, pub, signFn;
  if (type === 'ed25519') {
    pair = crypto.generateKeyPairSync('ed25519');
    keyType = scheme = 'ed25519';
    pub = pair.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex');
    signFn = (data) => crypto.sign(null, data, pair.privateKey);
  } else if (type === 'ecdsa') {
    pair = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    keyType = scheme = 'ecdsa-sha2-nistp256';
    pub = pair.publicKey.export({ format: 'pem', type: 'spki' });
    signFn = (data) => crypto.sign('sha256', data, pair.privateKey);
  } else {
    pair = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    keyType = 'rsa';
    scheme = 'rsassa-pss-sha256';
    pub = pair.publicKey.export({ format: 'pem', type: 'spki' });
    signFn = (data) => crypto.sign('sha256', data, {
      key: pair.privateKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 });
  }
  const keyID = sha256(canonicalize({ keytype: keyType, scheme, keyval: { public: pub } }));
  const key = new Key({ keyID, keyType, scheme, keyVal: { public: pub } });
  return { key, signer: (data) => new Signature({ keyID, sig: signFn(data).toString('hex') }) };
}

// Minimal ustar writer: entries {name, body?, mode?, type?: '0' file | '5' dir | '2' symlink | '6' fifo, link?}.
function tarGz(entries) {
  const blocks = [];
  for (const e of entries) {
    const body = Buffer.from(e.body ?? '');
    const type = e.type ?? '0';
    const h = Buffer.alloc(512);
    h.write(e.name, 0, 100);
    h.write((e.mode ?? 0o644).toString(8).padStart(7, '0') + '\0', 100);
    h.write('0000000\0', 108);
    h.write('0000000\0', 116);
    h.write((type === '0' ? body.length : 0).toString(8).padStart(11, '0') + '\0', 124);
    h.write(Math.floor(Date.now() / 1000).toString(8).padStart(11, '0') + '\0', 136);
    h.write('        ', 148);
    h.write(type, 156);
    if (e.link) h.write(e.link, 157, 100);
    h.write('ustar\0', 257);
    h.write('00', 263);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
    blocks.push(h);
    if (type === '0' && body.length) {
      blocks.push(body, Buffer.alloc((512 - (body.length % 512)) % 512));
    }
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

const releaseArchive = (version, extra = []) => tarGz([
  { name: 'app/', type: '5', mode: 0o755 },
  { name: 'app/quillora', body: `#!/bin/sh\necho quillora ${version}\n`, mode: 0o755 },
  { name: 'app/README.txt', body: `Quillora ${version}\n` },
  ...extra,
]);

// A repository: keys per role, versions, expiry, targets; written as the clients expect to find it.
class Repo {
  constructor({ keyTypes = {}, consistent = false } = {}) {
    this.consistent = consistent;
    this.keys = {};
    this.thresholds = { root: 1, timestamp: 1, snapshot: 1, targets: 1 };
    for (const role of ['root', 'timestamp', 'snapshot', 'targets']) this.keys[role] = [makeKey(keyTypes[role])];
    this.signers = {};  // role -> keys that sign (default: all of the role's keys)
    this.expires = { root: FUTURE, timestamp: FUTURE, snapshot: FUTURE, targets: FUTURE };
    this.versions = { timestamp: 1, snapshot: 1, targets: 1 };
    this.targets = [];  // {name, data, custom, length?, hashes?}
    this.roots = [];    // signed root Metadata, version 1..n
    this.snapshotMetaExtra = {};  // length/hashes recorded in timestamp for snapshot
    this.targetsMetaExtra = {};   // length/hashes recorded in snapshot for targets
    this.timestampPadding = 0;
  }
  addRelease(version, custom = { internal: { required: false } }, data = releaseArchive(version)) {
    this.targets.push({ name: `${APP}-${version}.tar.gz`, data, custom });
  }
  rootSigned(version, expires = this.expires.root) {
    const root = new Root({ version, specVersion: '1.0.31', expires, consistentSnapshot: this.consistent });
    for (const role of ['root', 'timestamp', 'snapshot', 'targets']) {
      for (const k of this.keys[role]) root.addKey(k.key, role);
      root.roles[role].threshold = this.thresholds[role];
    }
    return new Metadata(root);
  }
  // Signs the next root version with the given key sets (defaults: the current root keys).
  pushRoot(signWith = this.keys.root) {
    const md = this.rootSigned(this.roots.length + 1);
    for (const k of signWith) md.sign(k.signer);
    this.roots.push(md);
    return md;
  }
  sign(md, role) {
    for (const k of this.signers[role] ?? this.keys[role]) md.sign(k.signer);
    return md;
  }
  write(dir) {
    const mdDir = path.join(dir, 'metadata');
    const tDir = path.join(dir, 'targets');
    fs.mkdirSync(mdDir, { recursive: true });
    fs.mkdirSync(tDir, { recursive: true });
    if (this.roots.length === 0) this.pushRoot();
    this.roots.forEach((md, i) => fs.writeFileSync(path.join(mdDir, `${i + 1}.root.json`), JSON.stringify(md.toJSON())));
    fs.writeFileSync(path.join(mdDir, 'root.json'), JSON.stringify(this.roots.at(-1).toJSON()));

    const files = {};
    for (const t of this.targets) {
      files[t.name] = new TargetFile({
        path: t.name,
        length: t.length ?? t.data.length,
        hashes: t.hashes ?? { sha256: sha256(t.data), sha512: sha512(t.data) },
        unrecognizedFields: t.custom ? { custom: t.custom } : {},
      });
      const served = this.consistent ? `${sha256(t.data)}.${t.name}` : t.name;
      if (!t.unserved) fs.writeFileSync(path.join(tDir, served), t.served ?? t.data);
    }
    const targets = this.sign(new Metadata(new Targets({
      version: this.versions.targets, specVersion: '1.0.31', expires: this.expires.targets, targets: files })), 'targets');
    const targetsBytes = Buffer.from(JSON.stringify(targets.toJSON()));
    const targetsServed = this.targetsServed ? this.targetsServed(targetsBytes) : targetsBytes;

    const tm = { version: this.versions.targets };
    if ('length' in this.targetsMetaExtra) tm.length = targetsBytes.length + this.targetsMetaExtra.length;
    if (this.targetsMetaExtra.hashes) tm.hashes = { sha256: sha256(targetsBytes) };
    if (this.targetsVersionInSnapshot) tm.version = this.targetsVersionInSnapshot;
    const snapshot = this.sign(new Metadata(new Snapshot({
      version: this.versions.snapshot, specVersion: '1.0.31', expires: this.expires.snapshot,
      meta: { 'targets.json': new MetaFile(tm) } })), 'snapshot');
    const snapshotBytes = Buffer.from(JSON.stringify(snapshot.toJSON()));
    const snapshotServed = this.snapshotServed ? this.snapshotServed(snapshotBytes) : snapshotBytes;

    const sm = { version: this.snapshotVersionInTimestamp ?? this.versions.snapshot };
    if (this.snapshotMetaExtra.length) sm.length = snapshotBytes.length;
    if (this.snapshotMetaExtra.hashes) sm.hashes = { sha256: sha256(snapshotBytes) };
    const unrecognizedFields = this.timestampPadding ? { padding: 'x'.repeat(this.timestampPadding) } : {};
    const timestamp = this.sign(new Metadata(new Timestamp({
      version: this.versions.timestamp, specVersion: '1.0.31', expires: this.expires.timestamp,
      snapshotMeta: new MetaFile(sm), unrecognizedFields })), 'timestamp');
    let timestampBytes = Buffer.from(JSON.stringify(timestamp.toJSON()));
    if (this.timestampServed) timestampBytes = this.timestampServed(timestampBytes);

    const snapName = this.consistent ? `${this.versions.snapshot}.snapshot.json` : 'snapshot.json';
    const targetsName = this.consistent ? `${this.versions.targets}.targets.json` : 'targets.json';
    fs.writeFileSync(path.join(mdDir, snapName), snapshotServed);
    fs.writeFileSync(path.join(mdDir, targetsName), targetsServed);
    fs.writeFileSync(path.join(mdDir, 'timestamp.json'), timestampBytes);
  }
}

// Re-signs a role's metadata with an extra unrecognised field so that its bytes (not its signature) change.
function resigned(bytes, signers) {
  const md = JSON.parse(bytes.toString());
  md.signed.note = 'altered';
  const data = Buffer.from(canonicalize(md.signed));
  md.signatures = signers.map((s) => { const sig = s.signer(data); return { keyid: sig.keyID, sig: sig.sig }; });
  return Buffer.from(JSON.stringify(md));
}

function flipSignature(bytes) {
  const md = JSON.parse(bytes.toString());
  const sig = md.signatures[0].sig;
  md.signatures[0].sig = (sig[0] === '0' ? '1' : '0') + sig.slice(1);
  return Buffer.from(JSON.stringify(md));
}

const baseRepo = (opts) => {
  const r = new Repo(opts);
  r.addRelease('0.2.0');
  r.addRelease('0.2.1');
  return r;
};

// Each scenario returns {repo, repo2?, trustedRoot?}.
const scenarios = {
  no_update: () => ({ repo: baseRepo() }),
  update: () => {
    const r = baseRepo({ keyTypes: { root: 'rsa', timestamp: 'ecdsa', snapshot: 'ed25519', targets: 'ecdsa' } });
    r.addRelease('0.2.2');
    r.addRelease('0.3.0');
    r.targets.push({ name: 'quillora-0.4.0.patch', data: Buffer.from('patch') });
    r.targets.push({ name: 'other-9.0.0.tar.gz', data: Buffer.from('other') });
    r.targets.push({ name: 'quillora-../../9.0.0.tar.gz', data: Buffer.from('evil'), unserved: true });
    return { repo: r };
  },
  required: () => {
    const r = baseRepo();
    r.addRelease('0.2.2', { internal: { required: true } });
    r.addRelease('0.2.3', { internal: { required: true } });
    r.addRelease('0.3.0');
    return { repo: r };
  },
  prerelease: () => {
    const r = baseRepo();
    r.addRelease('0.3.0a2');
    r.addRelease('0.3.0b1');
    return { repo: r };
  },
  version_order: () => {
    const r = baseRepo();
    r.addRelease('0.10.0');
    r.addRelease('0.9.0');
    return { repo: r };
  },
  consistent_snapshot: () => {
    const r = baseRepo({ consistent: true });
    r.versions = { timestamp: 3, snapshot: 4, targets: 5 };
    r.addRelease('0.2.2');
    return { repo: r };
  },
  root_rotation: () => {
    const r = baseRepo();
    r.addRelease('0.2.2');
    r.pushRoot();
    const v1 = r.keys.root;
    for (const role of ['root', 'timestamp', 'snapshot', 'targets']) r.keys[role] = [makeKey()];
    r.pushRoot([...v1, ...r.keys.root]);
    const v2 = r.keys.root;
    r.keys.root = [makeKey('ecdsa')];
    r.keys.timestamp = [makeKey()];
    r.pushRoot([...v2, ...r.keys.root]);
    return { repo: r, trustedRoot: r.roots[0] };
  },
  root_rotation_without_old_threshold: () => {
    const r = baseRepo();
    r.pushRoot();
    r.keys.root = [makeKey()];
    r.pushRoot(r.keys.root);  // only the new key signs version 2
    return { repo: r, trustedRoot: r.roots[0] };
  },
  expired_root: () => { const r = baseRepo(); r.expires.root = PAST; return { repo: r }; },
  expired_timestamp: () => { const r = baseRepo(); r.expires.timestamp = PAST; return { repo: r }; },
  expired_snapshot: () => { const r = baseRepo(); r.expires.snapshot = PAST; return { repo: r }; },
  expired_targets: () => { const r = baseRepo(); r.expires.targets = PAST; return { repo: r }; },
  bad_signature: () => { const r = baseRepo(); r.timestampServed = flipSignature; return { repo: r }; },
  too_few_signatures: () => {
    const r = baseRepo();
    r.keys.targets.push(makeKey());
    r.thresholds.targets = 2;
    r.signers.targets = [r.keys.targets[0]];
    return { repo: r };
  },
  rollback_timestamp: () => {
    const a = baseRepo(); a.versions.timestamp = 2;
    const b = baseRepo(); b.keys = a.keys; b.versions.timestamp = 1;
    return { repo: a, repo2: b };
  },
  rollback_snapshot: () => {
    const a = baseRepo(); a.versions = { timestamp: 2, snapshot: 2, targets: 1 };
    const b = baseRepo(); b.keys = a.keys; b.versions = { timestamp: 3, snapshot: 1, targets: 1 };
    return { repo: a, repo2: b };
  },
  rollback_targets: () => {
    const a = baseRepo(); a.versions = { timestamp: 2, snapshot: 2, targets: 2 };
    const b = baseRepo(); b.keys = a.keys; b.versions = { timestamp: 3, snapshot: 3, targets: 1 };
    return { repo: a, repo2: b };
  },
  snapshot_hash_mismatch: () => {
    const r = baseRepo();
    r.snapshotMetaExtra = { hashes: true };
    r.snapshotServed = (bytes) => resigned(bytes, r.keys.snapshot);
    return { repo: r };
  },
  snapshot_length_mismatch: () => {
    const r = baseRepo();
    r.snapshotMetaExtra = { length: true };
    r.snapshotServed = (bytes) => resigned(bytes, r.keys.snapshot);
    return { repo: r };
  },
  targets_hash_mismatch: () => {
    const r = baseRepo();
    r.targetsMetaExtra = { hashes: true };
    r.targetsServed = (bytes) => resigned(bytes, r.keys.targets);
    return { repo: r };
  },
  targets_length_mismatch: () => {
    const r = baseRepo();
    r.targetsMetaExtra = { length: 0 };
    r.targetsServed = (bytes) => resigned(bytes, r.keys.targets);
    return { repo: r };
  },
  oversized_timestamp: () => { const r = baseRepo(); r.timestampPadding = 20000; return { repo: r }; },
  archive_bad_hash: () => {
    const r = baseRepo();
    r.addRelease('0.2.2');
    const t = r.targets.at(-1);
    t.hashes = { sha256: sha256(Buffer.from('something else')) };
    return { repo: r };
  },
  archive_bad_length: () => {
    const r = baseRepo();
    r.addRelease('0.2.2');
    const t = r.targets.at(-1);
    t.served = Buffer.concat([t.data, Buffer.alloc(4096, 7)]);  // longer than signed
    return { repo: r };
  },
  archive_escaping_path: () => {
    const r = baseRepo();
    r.addRelease('0.2.2', undefined, releaseArchive('0.2.2', [{ name: 'app/../../escaped.txt', body: 'out' }]));
    return { repo: r };
  },
  unreachable: () => ({ repo: baseRepo() }),
  stalling_server: () => ({ repo: baseRepo() }),
  damaged_cached_root: () => {
    const r = baseRepo();
    r.pushRoot();
    return { repo: r, trustedRootBytes: flipSignature(Buffer.from(JSON.stringify(r.roots[0].toJSON()))) };
  },
};

const [name, out] = process.argv.slice(2);
if (!scenarios[name]) {
  console.error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(' ')}`);
  process.exit(2);
}
const made = scenarios[name]();
made.repo.write(path.join(out, 'repo'));
if (made.repo2) made.repo2.write(path.join(out, 'repo2'));
const trusted = made.trustedRootBytes ?? Buffer.from(JSON.stringify((made.trustedRoot ?? made.repo.roots.at(-1)).toJSON()));
fs.writeFileSync(path.join(out, 'root.json'), trusted);
