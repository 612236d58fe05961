// Google sign-in in the real program, against a provider of the test's own
// on 127.0.0.1: the gate's button opens the "browser" (a desktop handler
// of the test's that follows the provider's redirect back to the program's
// listener), the program exchanges the code, the page shows the account,
// the tokens are in the session's keyring and not in the settings file,
// and signing out from the Account view removes them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  eventually,
  findOnPath,
  launchProgram,
  saveScreenshot,
  skipReason,
  SUITE_LIMIT_MS,
} from './harness.mjs';
import { clearTokens, openMainWindow, SHOTS_DIR as shotsDir } from './desktop.mjs';

const skip =
  skipReason() ||
  (findOnPath('secret-tool') ? false : 'secret-tool is not installed') ||
  (findOnPath('curl') ? false : 'curl is not installed');

const CLIENT_ID = 'quorvel-e2e.apps.example.test';
const CODE = 'code-4/0AbCd';
const REFRESH_TOKEN = 'refresh-e2e-token';
const CLAIMS = { sub: 'sub-e2e-1', email: 'grace@example.com', given_name: 'Grace', family_name: 'Hopper', name: 'Grace Hopper' };

const b64url = (data) => Buffer.from(data).toString('base64url');
const ID_TOKEN = [
  b64url(JSON.stringify({ alg: 'RS256', typ: 'JWT' })),
  b64url(JSON.stringify({ ...CLAIMS, exp: Math.floor(Date.now() / 1000) + 3600 })),
  b64url('not checked'),
].join('.');

function lookupToken(account) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'com.quorvel.app', 'account', account], { encoding: 'utf8' });
  } catch {
    return null; // nothing stored
  }
}

// The provider: the authorization endpoint redirects to the program's
// listener with a code, the token endpoint checks the code and the PKCE
// verifier against the challenge and answers the tokens.
function startProvider() {
  const seen = { authorization: null, token: null, tokenError: null };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') {
      seen.authorization = Object.fromEntries(url.searchParams);
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('state', url.searchParams.get('state'));
      back.searchParams.set('code', CODE);
      res.writeHead(302, { Location: back.toString() });
      res.end();
      return;
    }
    if (req.method === 'POST' && url.pathname === '/token') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        const form = Object.fromEntries(new URLSearchParams(body));
        seen.token = form;
        const challenge = createHash('sha256').update(form.code_verifier ?? '').digest('base64url');
        const problems = [];
        if (form.grant_type !== 'authorization_code') problems.push('grant_type');
        if (form.code !== CODE) problems.push('code');
        if (challenge !== seen.authorization?.code_challenge) problems.push('code_verifier');
        if (form.redirect_uri !== seen.authorization?.redirect_uri) problems.push('redirect_uri');
        if (form.client_id !== CLIENT_ID) problems.push('client_id');
        res.writeHead(problems.length ? 400 : 200, { 'Content-Type': 'application/json' });
        if (problems.length) {
          seen.tokenError = problems.join(', ');
          res.end(JSON.stringify({ error: 'invalid_grant', error_description: seen.tokenError }));
        } else {
          res.end(JSON.stringify({ id_token: ID_TOKEN, refresh_token: REFRESH_TOKEN, expires_in: 3599, token_type: 'Bearer' }));
        }
      });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Makes a test handler the desktop's default browser in the program's own
// XDG folders: it records each address and follows it with curl.
function installBrowser(dataDir) {
  const script = path.join(dataDir, 'test-browser.sh');
  fs.writeFileSync(
    script,
    '#!/bin/sh\n' +
      'dir=$(dirname "$0")\n' +
      'printf "%s\\n" "$1" >> "$dir/browser.log"\n' +
      'exec curl -s -L --noproxy "*" --max-time 20 -o "$dir/browser-page.html" "$1"\n',
    { mode: 0o755 },
  );
  fs.mkdirSync(path.join(dataDir, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(dataDir, 'applications', 'quorvel-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  const configDir = path.join(path.dirname(dataDir), 'config');
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(
    path.join(configDir, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=quorvel-test-browser.desktop\n' +
      'x-scheme-handler/https=quorvel-test-browser.desktop\n',
  );
}

const bodyClasses = (driver) => driver.executeScript('return document.body.className');
const text = (driver, id) => driver.executeScript('return document.getElementById(arguments[0]).textContent', id);

describe('Google sign-in', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  let provider;
  let dataDir;
  before(async () => {
    clearTokens();
    provider = await startProvider();
    app = await launchProgram({
      env: {
        QUORVEL_TEST_SIGNIN_AUTH_URL: `${provider.base}/o/oauth2/v2/auth`,
        QUORVEL_TEST_SIGNIN_TOKEN_URL: `${provider.base}/token`,
        QUORVEL_TEST_SIGNIN_CLIENT_ID: CLIENT_ID,
      },
      prepare(dir) {
        dataDir = dir;
        installBrowser(dir);
      },
    });
    await openMainWindow(app.driver);
  });
  after(async () => {
    if (app) await app.close();
    if (provider) provider.server.close();
    clearTokens();
  });

  it('signs in through the browser, keeps the tokens in the keyring, and signs out', async () => {
    const driver = app.driver;
    await eventually(async () => (await bodyClasses(driver)).includes('is-signed-out'), 'the sign-in gate');
    await driver.executeScript('document.getElementById("signin-google-btn").click()');

    await eventually(
      async () => !(await bodyClasses(driver)).includes('is-signed-out'),
      `the control room after sign-in (browser: ${fs.existsSync(path.join(dataDir, 'browser.log')) ? 'opened' : 'not opened'})`,
    );
    assert.equal(provider.seen.tokenError, null);
    // The authorization request carried the client, PKCE with S256 and a
    // redirect to the program's loopback listener.
    const auth = provider.seen.authorization;
    assert.equal(auth.client_id, CLIENT_ID);
    assert.equal(auth.code_challenge_method, 'S256');
    assert.match(auth.redirect_uri, /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    assert.equal(provider.seen.token.client_secret, undefined, 'a build without a client secret sends none');
    assert.match(fs.readFileSync(path.join(dataDir, 'browser-page.html'), 'utf8'), /You're signed in\./);

    await driver.findElement({ css: '.nav-item[data-section="account"]' }).click();
    await eventually(async () => (await text(driver, 'account-name')) === 'Grace Hopper', 'the account card');
    assert.equal(await text(driver, 'account-email'), 'grace@example.com');
    await saveScreenshot(driver, path.join(shotsDir, 'main-account-signed-in.png'));

    const settingsFile = path.join(dataDir, 'com.quorvel.app', 'config.json');
    const saved = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    assert.equal(saved.googleSub, CLAIMS.sub);
    assert.equal(saved.googleEmail, CLAIMS.email);
    const fileText = fs.readFileSync(settingsFile, 'utf8');
    assert.ok(!fileText.includes(REFRESH_TOKEN) && !fileText.includes(ID_TOKEN), 'no token in config.json');
    assert.equal(lookupToken('idToken'), ID_TOKEN);
    assert.equal(lookupToken('refreshToken'), REFRESH_TOKEN);

    await driver.findElement({ id: 'account-signout-btn' }).click();
    await eventually(async () => (await bodyClasses(driver)).includes('is-signed-out'), 'the gate after signing out');
    assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).googleSub ?? '', '');
    // The tokens leave the keyring on a task of their own after the account
    // left the record.
    await eventually(
      async () => lookupToken('idToken') === null && lookupToken('refreshToken') === null,
      'the tokens gone from the keyring after signing out',
    );
  });
});
