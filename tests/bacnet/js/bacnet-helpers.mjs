// What the client tests share: one client on the link, object and property
// numbers, waiting for events, and requests the client does not send itself.
//
// Environment: SERVER (device address), BROADCAST (link broadcast address),
// INSTANCE (device instance).
import { after } from 'node:test';
import dgram from 'node:dgram';
import pkg from '@bacnet-js/client';

const Bacnet = pkg.default;

export const server = { address: process.env.SERVER };
export const instance = Number(process.env.INSTANCE);
// An answer may take seconds on a busy machine; the two checks that a
// silenced device does not answer wait this long.
export const client = new Bacnet({ broadcastAddress: process.env.BROADCAST, apduTimeout: 10000 });
after(() => client.close());

export const T = { AI: 0, AV: 2, BI: 3, BV: 5, DEVICE: 8, MSV: 19, DTV: 44 };
export const P = {
  ACTIVE_TEXT: 4, ALL: 8, DESCRIPTION: 28, DATABASE_REVISION: 155, OBJECT_LIST: 76, OBJECT_NAME: 77,
  OUT_OF_SERVICE: 81, POLARITY: 84, PRESENT_VALUE: 85, PRIORITY_ARRAY: 87, RELIABILITY: 103,
  RELINQUISH_DEFAULT: 104, STATE_TEXT: 110, STATUS_FLAGS: 111, PROTOCOL_OBJECT_TYPES_SUPPORTED: 96,
  ACTIVE_COV_SUBSCRIPTIONS: 152, SERIAL_NUMBER: 372, DEVICE_ADDRESS_BINDING: 30, PROPERTY_LIST: 371,
};
export const device = { type: T.DEVICE, instance };

// The error a request is refused with, as the client reports it.
export const ERR = (cls, code) => new RegExp(`Class:${cls} - Code:${code}\\b`);
export const WRITE_ACCESS_DENIED = ERR(2, 40);
export const VALUE_OUT_OF_RANGE = ERR(2, 37);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const read = async (objectId, prop, options) =>
  (await client.readProperty(server, objectId, prop, options)).values;
export const present = async (type, inst) => (await read({ type, instance: inst }, P.PRESENT_VALUE))[0].value;
export const write = (objectId, prop, values, priority = 16) =>
  client.writeProperty(server, objectId, prop, values, { priority });

// Values as comparable text (dates and floats normalised).
export const norm = (values) => JSON.stringify(values.map((v) => [v.type, v.value]));

// Waits for the first event accepted by pick (or fails after ms).
export function nextEvent(name, pick, ms = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      client.removeListener(name, on);
      reject(new Error(`no ${name} within ${ms} ms`));
    }, ms);
    function on(content) {
      if (!pick(content)) return;
      clearTimeout(timer);
      client.removeListener(name, on);
      resolve(content);
    }
    client.on(name, on);
  });
}

// Polls fn until it returns something truthy (or fails after ms with the last value).
export async function eventually(fn, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms (last: ${last})`);
    await sleep(100);
  }
}

function rawSocket() {
  const socket = dgram.createSocket('udp4');
  return new Promise((resolve) => socket.bind(0, () => { socket.setBroadcast(true); resolve(socket); }));
}

// Sends a confirmed request APDU; resolves with the reply's APDU.
export async function rawConfirmed(apdu) {
  const socket = await rawSocket();
  return new Promise((resolve, reject) => {
    const npdu = Buffer.concat([Buffer.from([0x01, 0x04]), apdu]);
    const bvlc = Buffer.concat([Buffer.from([0x81, 0x0A, 0, 4 + npdu.length]), npdu]);
    const timer = setTimeout(() => { socket.close(); reject(new Error('no reply')); }, 10000);
    socket.on('message', (msg) => { clearTimeout(timer); socket.close(); resolve(msg.subarray(6)); });
    socket.send(bvlc, 47808, server.address);
  });
}

// Broadcasts Who-Has by object name.
export async function whoHas(name) {
  const socket = await rawSocket();
  const text = Buffer.from(name, 'latin1');
  const npdu = Buffer.concat([Buffer.from([0x01, 0x00, 0x10, 0x07, 0x3D, text.length + 1, 0x00]), text]);
  const bvlc = Buffer.concat([Buffer.from([0x81, 0x0B, 0, 4 + npdu.length]), npdu]);
  await new Promise((resolve) => socket.send(bvlc, 47808, process.env.BROADCAST, resolve));
  socket.close();
}

export const oidBytes = (type, inst) => {
  const id = ((type << 22) | inst) >>> 0;
  return [(id >>> 24) & 255, (id >>> 16) & 255, (id >>> 8) & 255, id & 255];
};
