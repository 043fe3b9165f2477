// The gateway on a live bus (tools/test.d/bacnet-gateway-bus.sh): the
// simulated controller's values as Present_Value with the configured scaling,
// writes with priority reaching the controller, COV on bus changes, and values
// flowing again after the cache daemon and the broker restarted.
//
// Environment besides bacnet-helpers.mjs: SIMLOG (the simulator's log of the
// frames it received), CONTROL (FIFO: "restart-cache", "restart-broker"),
// CONTROL_LOG (a line "<command> done" once the restart is through).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { client, server, T, P, read, present, write, nextEvent, eventually } from './bacnet-helpers.mjs';

const AI = (i) => ({ type: T.AI, instance: i });
const setpoint = { type: T.AV, instance: 1 };
const BUS = 30000; // the bus path needs a few seconds after a (re)start

// Whether the controller received a write of `value` to value id `id`.
const written = (id, value) => {
  const hex = (value >>> 0).toString(16).toUpperCase().padStart(8, '0');
  return new RegExp(`rx datagram dst=0x7321 .*cmd=0x(0200|1A00) id=${id} value=0x${hex}`)
    .test(fs.readFileSync(process.env.SIMLOG, 'latin1'));
};

async function restart(what) {
  fs.writeFileSync(process.env.CONTROL, `${what}\n`);
  await eventually(() => fs.existsSync(process.env.CONTROL_LOG) &&
    fs.readFileSync(process.env.CONTROL_LOG, 'latin1').includes(`${what} done`), 90000, what);
}

// A value that changes on the bus (the measurement grows by one every 2 s,
// synchronised every 2 s) and a packet field (the collector temperature, in
// every packet): both must move on after `since`.
async function busValuesMove(what) {
  const measurement = await present(T.AI, 5);
  const collector = await present(T.AI, 1);
  await eventually(async () => (await present(T.AI, 5)) !== measurement, BUS, `${what}: measurement`);
  await eventually(async () => (await present(T.AI, 1)) !== collector, BUS, `${what}: collector temperature`);
}

// Writes a setpoint at priority 4 and waits for the controller to get it.
async function setpointReachesBus(value, what) {
  await write(setpoint, P.PRESENT_VALUE, [{ type: 4, value }], 4);
  assert.equal(await present(T.AV, 1), value);
  await eventually(() => written(291, Math.round(value * 10)), BUS, `${what}: write of ${value}`);
}

test('bus values appear with the configured scaling', async () => {
  // Datagram value 600 with factor 0.1 (the default, 60, sits in the same
  // slot but leaves the object unreliable until the bus answered).
  await eventually(async () => (await read(setpoint, P.RELIABILITY))[0].value === 0, BUS, 'setpoint from the bus');
  assert.equal(await present(T.AV, 1), 60);
  // Packet fields with one decimal: raw 530..570 and 340..420.
  await eventually(async () => !Number.isNaN(await present(T.AI, 3)), BUS, 'packet values');
  const top = await present(T.AI, 3);
  assert.ok(top >= 53 && top <= 57, `store top ${top}`);
  const bottom = await present(T.AI, 2);
  assert.ok(bottom >= 34 && bottom <= 42, `store bottom ${bottom}`);
  // Sub-index 1 of 0x0124 (-25 upwards) with factor 0.5.
  await eventually(async () => !Number.isNaN(await present(T.AI, 5)), BUS, 'measurement');
  const measurement = await present(T.AI, 5);
  assert.ok(Number.isInteger(measurement * 2) && measurement >= -12.5 && measurement <= 50, `${measurement}`);
  // A value found by its hash (0x0124/0 = 80): not 0, so active.
  await eventually(async () => (await present(T.BV, 1)) === 1, BUS, 'holiday mode by hash');
});

test('a write with priority reaches the controller, which the bus then confirms', async () => {
  await setpointReachesBus(70.5, 'first');
  // The controller's answer enters at the device's priority level (8).
  await eventually(async () => (await read(setpoint, P.PRIORITY_ARRAY, { arrayIndex: 8 }))[0].value === 70.5,
    BUS, 'bus value at priority 8');
  await write(setpoint, P.PRESENT_VALUE, [{ type: 0, value: null }], 4);
  assert.equal(await present(T.AV, 1), 70.5);
});

test('COV notifications follow the bus', async () => {
  const collector = AI(1);
  const seen = [];
  const twoValues = nextEvent('covNotifyUnconfirmed', (c) => {
    if (c.payload.monitoredObjectId.type !== T.AI) return false;
    const pv = c.payload.values.find((v) => v.property.id === P.PRESENT_VALUE);
    seen.push(pv.value[0].value);
    return new Set(seen.filter((v) => !Number.isNaN(v))).size >= 2;
  }, BUS);
  await client.subscribeCov({ address: process.env.SERVER }, collector, 21, false, false, 300);
  await twoValues;
  await client.subscribeCov({ address: process.env.SERVER }, collector, 21, true, false, 0);
});

test('values flow again after the cache daemon restarted', async () => {
  await restart('restart-cache');
  await busValuesMove('cache daemon restart');
  await setpointReachesBus(65, 'cache daemon restart');
  await write(setpoint, P.PRESENT_VALUE, [{ type: 0, value: null }], 4);
});

test('values flow again after the broker restarted', async () => {
  await restart('restart-broker');
  await busValuesMove('broker restart');
  await setpointReachesBus(62.5, 'broker restart');
  await write(setpoint, P.PRESENT_VALUE, [{ type: 0, value: null }], 4);
});

test('DeviceCommunicationControl is refused while no password is set', async () => {
  // The demo sets no password: no one may silence the device, and it goes on answering.
  // (the client names the Reject "unrecognized service" an abort with reason 9)
  await assert.rejects(client.deviceCommunicationControl(server, 0, 1, {}), /BacnetAbort - Reason:9|BacnetReject/);
  assert.ok((await read(setpoint, P.OBJECT_NAME))[0].value);
});
