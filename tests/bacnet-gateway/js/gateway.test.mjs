// A real BACnet/IP client (@bacnet-js/client) against vemra-bacnet-gateway,
// each in its own network namespace on one link, so broadcasts really cross.
//
// Environment: SERVER (gateway address), BROADCAST (link broadcast address),
// INSTANCE (device instance given with -d), PASSWORD (the DeviceCommunicationControl
// password setting), SERIAL (the first 12 characters of the serial number setting).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  server, instance, client, T, P, device, ERR, WRITE_ACCESS_DENIED, VALUE_OUT_OF_RANGE, read, present, write, norm,
  nextEvent, rawConfirmed, whoHas, oidBytes,
} from './bacnet-helpers.mjs';

const objects = [
  device, { type: T.AI, instance: 1 }, { type: T.AI, instance: 2 }, { type: T.AV, instance: 1 },
  { type: T.AV, instance: 2 }, { type: T.AV, instance: 3 }, { type: T.BI, instance: 1 },
  { type: T.BV, instance: 1 }, { type: T.MSV, instance: 1 }, { type: T.DTV, instance: 1 },
];

// Active_COV_Subscriptions read raw (the client does not decode it): the number of entries.
async function covSubscriptions() {
  const reply = await rawConfirmed(Buffer.from([0x00, 0x05, 0x40, 0x0C, 0x0C, ...oidBytes(T.DEVICE, instance),
    0x1A, 0x00, 0x98]));
  assert.equal(reply[0], 0x30, reply.toString('hex'));
  let count = 0;
  // Each entry's monitored property reference ends in Present_Value: [1] 85, closing [1].
  for (let i = 0; i + 2 < reply.length; i++) {
    if (reply[i] === 0x19 && reply[i + 1] === 0x55 && reply[i + 2] === 0x1F) count++;
  }
  return count;
}

test('Who-Is and Who-Has find the gateway', async () => {
  const iam = nextEvent('iAm', (c) => c.payload.deviceId === instance);
  client.whoIs();
  const { payload } = await iam;
  assert.equal(payload.maxApdu, 1476);
  assert.equal(payload.segmentation, 3);

  const ihave = nextEvent('iHave', (c) => JSON.stringify(c.payload).includes('store setpoint'));
  await whoHas('store setpoint');
  await ihave;
});

test('ReadProperty and ReadPropertyMultiple ALL agree on every object kind', async () => {
  for (const objectId of objects) {
    const rpm = await client.readPropertyMultiple(server, [{ objectId, properties: [{ id: P.ALL }] }]);
    const props = rpm.values[0].values;
    assert.ok(props.length >= 5, `properties of ${JSON.stringify(objectId)}`);
    for (const prop of props) {
      if ([P.DEVICE_ADDRESS_BINDING, 56, 57].includes(prop.id)) continue; // moving values
      assert.ok(!prop.value.some((v) => v.value && v.value.errorClass !== undefined),
        `error for property ${prop.id} of ${JSON.stringify(objectId)}: ${JSON.stringify(prop.value)}`);
      if (objectId.type === T.DTV && prop.id === P.PRESENT_VALUE) continue; // runs with the clock
      const rp = await client.readProperty(server, objectId, prop.id);
      assert.equal(norm(rp.values), norm(prop.value), `property ${prop.id} of ${JSON.stringify(objectId)}`);
    }
  }
});

test('the device describes itself from the configuration and the settings', async () => {
  assert.equal((await read(device, P.OBJECT_NAME))[0].value, 'vbg-test');
  assert.equal((await read(device, P.SERIAL_NUMBER))[0].value, process.env.SERIAL);
  const list = await read(device, P.OBJECT_LIST);
  assert.deepEqual(list.map((v) => [v.value.type, v.value.instance]), objects.map((o) => [o.type, o.instance]));
  assert.equal((await read(device, P.OBJECT_LIST, { arrayIndex: 0 }))[0].value, objects.length);
  await assert.rejects(read(device, P.OBJECT_LIST, { arrayIndex: objects.length + 1 }), ERR(2, 42));
  // The largest index is past the end too, not "every element" (the client
  // library leaves that index out, so the request is written here).
  const last = await rawConfirmed(Buffer.from([0x00, 0x05, 0x41, 0x0C, 0x0C, ...oidBytes(T.DEVICE, instance),
    0x19, 0x4C, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF]));
  assert.equal(last.toString('hex'), '50410c9102912a'); // property / invalid-array-index
  const types = (await read(device, P.PROTOCOL_OBJECT_TYPES_SUPPORTED))[0].value;
  assert.ok(types.value.length > 0);
  await assert.rejects(read({ type: T.AI, instance: 99 }, P.PRESENT_VALUE), ERR(1, 31));
});

test('initial values: defaults at the device priority, inputs unreliable until the bus speaks', async () => {
  assert.equal(await present(T.AV, 1), 60);
  assert.equal(await present(T.BV, 1), 1);
  assert.equal(await present(T.MSV, 1), 2);
  assert.ok(Number.isNaN(await present(T.AI, 1)));
  assert.equal((await read({ type: T.AI, instance: 1 }, P.RELIABILITY))[0].value, 7);
  // priorityLevel 6 is reserved: the defaults sit at 8.
  const slots = await read({ type: T.BV, instance: 1 }, P.PRIORITY_ARRAY);
  assert.deepEqual(slots.map((v) => v.type), [0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0]);
  assert.equal((await read({ type: T.MSV, instance: 1 }, P.STATE_TEXT, { arrayIndex: 3 }))[0].value, 'manual');
  assert.equal((await read({ type: T.MSV, instance: 1 }, P.RELINQUISH_DEFAULT))[0].value, 1);
});

test('writes with priority, relinquish and the priority array', async () => {
  const av = { type: T.AV, instance: 1 };
  await write(av, P.PRESENT_VALUE, [{ type: 4, value: 55.5 }], 8);
  assert.equal(await present(T.AV, 1), 55.5);
  await write(av, P.PRESENT_VALUE, [{ type: 4, value: 150 }], 3); // clamped to High
  assert.equal(await present(T.AV, 1), 90);
  assert.equal((await read(av, P.PRIORITY_ARRAY, { arrayIndex: 8 }))[0].value, 55.5);
  assert.equal((await read(av, P.PRIORITY_ARRAY, { arrayIndex: 0 }))[0].value, 16);
  await write(av, P.PRESENT_VALUE, [{ type: 0, value: null }], 3);
  await write(av, P.PRESENT_VALUE, [{ type: 0, value: null }], 8);
  assert.equal(await present(T.AV, 1), 60); // relinquish default
  assert.equal((await read(av, P.RELIABILITY))[0].value, 7);

  const msv = { type: T.MSV, instance: 1 };
  await write(msv, P.PRESENT_VALUE, [{ type: 2, value: 3 }], 10);
  assert.equal(await present(T.MSV, 1), 2); // priority 8 holds the default
  await write(msv, P.PRESENT_VALUE, [{ type: 0, value: null }], 8);
  assert.equal(await present(T.MSV, 1), 3);
  await write(msv, P.PRESENT_VALUE, [{ type: 0, value: null }], 10);

  const bv = { type: T.BV, instance: 1 };
  await write(bv, P.PRESENT_VALUE, [{ type: 9, value: 0 }], 4);
  assert.equal(await present(T.BV, 1), 0);
  await write(bv, P.PRESENT_VALUE, [{ type: 0, value: null }], 4);

  const dtv = { type: T.DTV, instance: 1 };
  await write(dtv, P.PRESENT_VALUE, [{ type: 10, value: new Date(2024, 2, 1) },
    { type: 11, value: new Date(2024, 2, 1, 10, 20, 0) }]);
  const dt = await read(dtv, P.PRESENT_VALUE);
  assert.deepEqual(dt.map((v) => v.type), [10, 11]);
});

test('refused writes are answered as such', async () => {
  const cases = [
    // A non-setable object refuses every write.
    [{ type: T.AV, instance: 3 }, P.PRESENT_VALUE, [{ type: 4, value: 50 }], 16, WRITE_ACCESS_DENIED],
    [{ type: T.AI, instance: 1 }, P.OUT_OF_SERVICE, [{ type: 1, value: true }], 16, WRITE_ACCESS_DENIED],
    // An input in service takes no present value.
    [{ type: T.AI, instance: 2 }, P.PRESENT_VALUE, [{ type: 4, value: 1 }], 16, WRITE_ACCESS_DENIED],
    // Priority 6 is reserved.
    [{ type: T.AV, instance: 1 }, P.PRESENT_VALUE, [{ type: 4, value: 50 }], 6, WRITE_ACCESS_DENIED],
    // A packet field never reaches the bus.
    [{ type: T.AV, instance: 2 }, P.PRESENT_VALUE, [{ type: 4, value: 50 }], 16, WRITE_ACCESS_DENIED],
    // Values the bus cannot take.
    [{ type: T.AV, instance: 1 }, P.PRESENT_VALUE, [{ type: 4, value: NaN }], 16, VALUE_OUT_OF_RANGE],
    [{ type: T.AV, instance: 1 }, P.PRESENT_VALUE, [{ type: 4, value: Infinity }], 16, VALUE_OUT_OF_RANGE],
    [{ type: T.BV, instance: 1 }, P.PRESENT_VALUE, [{ type: 9, value: 2 }], 16, VALUE_OUT_OF_RANGE],
    [{ type: T.MSV, instance: 1 }, P.PRESENT_VALUE, [{ type: 2, value: 4 }], 16, VALUE_OUT_OF_RANGE],
    [{ type: T.MSV, instance: 1 }, P.STATE_TEXT, [{ type: 7, value: 'x' }], 16, WRITE_ACCESS_DENIED],
    [device, P.OBJECT_NAME, [{ type: 7, value: 'store setpoint' }], 16, ERR(2, 48)],
  ];
  for (const [objectId, prop, values, priority, error] of cases) {
    await assert.rejects(write(objectId, prop, values, priority), error,
      `${JSON.stringify(objectId)} ${prop} ${JSON.stringify(values)} @${priority}`);
  }
  // Dates and times the controller cannot take: 30 February, a wildcard date, hour 24.
  const dtv = oidBytes(T.DTV, 1);
  for (const dateTime of [[0xA4, 124, 2, 30, 0xFF, 0xB4, 10, 0, 0, 0], [0xA4, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4, 10, 0, 0, 0],
    [0xA4, 124, 3, 1, 5, 0xB4, 24, 0, 0, 0]]) {
    const reply = await rawConfirmed(Buffer.from([0x00, 0x05, 0x41, 0x0F, 0x0C, ...dtv, 0x19, 0x55, 0x3E,
      ...dateTime, 0x3F]));
    assert.equal(reply.toString('hex'), '50410f91029125', dateTime.join(' ')); // property / value-out-of-range
  }
});

test('an input out of service takes written values; texts can be cleared', async () => {
  const ai = { type: T.AI, instance: 2 };
  await write(ai, P.OUT_OF_SERVICE, [{ type: 1, value: true }]);
  await write(ai, P.PRESENT_VALUE, [{ type: 4, value: 120 }]);
  assert.equal(await present(T.AI, 2), 120);
  assert.equal((await read(ai, P.RELIABILITY))[0].value, 2); // over-range
  await write(ai, P.OUT_OF_SERVICE, [{ type: 1, value: false }]);

  const bi = { type: T.BI, instance: 1 };
  await write(bi, P.ACTIVE_TEXT, [{ type: 0, value: null }]);
  const cleared = await client.readProperty(server, bi, P.ACTIVE_TEXT);
  assert.equal(cleared.values.length, 0);
  await write(bi, P.ACTIVE_TEXT, [{ type: 7, value: 'running' }]);
  assert.equal((await read(bi, P.ACTIVE_TEXT))[0].value, 'running');

  const revision = (await read(device, P.DATABASE_REVISION))[0].value;
  await write(device, P.OBJECT_NAME, [{ type: 7, value: 'vbg-renamed' }]);
  assert.equal((await read(device, P.DATABASE_REVISION))[0].value, revision + 1);
  await write(device, P.OBJECT_NAME, [{ type: 7, value: 'vbg-test' }]);
});

test('COV subscriptions: unconfirmed, confirmed, replaced, cancelled, listed', async () => {
  const av = { type: T.AV, instance: 1 };
  const first = nextEvent('covNotifyUnconfirmed', (c) => c.payload.monitoredObjectId.type === T.AV);
  await client.subscribeCov(server, av, 7, false, false, 120);
  const note = await first;
  assert.deepEqual(note.payload.initiatingDeviceId, { type: T.DEVICE, instance });
  assert.equal(note.payload.subscriberProcessId, 7);
  assert.ok(note.payload.timeRemaining <= 120 && note.payload.timeRemaining > 100);

  const change = nextEvent('covNotifyUnconfirmed', (c) =>
    c.payload.values.some((v) => v.property.id === P.PRESENT_VALUE && v.value[0].value === 42));
  await write(av, P.PRESENT_VALUE, [{ type: 4, value: 42 }], 10);
  await change;

  // An input out of service, written: notified with the value.
  const ai = { type: T.AI, instance: 2 };
  await write(ai, P.OUT_OF_SERVICE, [{ type: 1, value: true }]);
  const aiNote = nextEvent('covNotifyUnconfirmed', (c) => c.payload.monitoredObjectId.type === T.AI &&
    c.payload.values.some((v) => v.property.id === P.PRESENT_VALUE && Math.abs(v.value[0].value - 30.25) < 1e-3));
  await client.subscribeCov(server, ai, 8, false, false, 0);
  await write(ai, P.PRESENT_VALUE, [{ type: 4, value: 30.25 }]);
  await aiNote;

  // Confirmed notifications, acknowledged by the client.
  const ack = (c) => client.simpleAckResponse(c.header.sender, c.service, c.invokeId);
  client.on('covNotify', ack);
  const confirmed = nextEvent('covNotify', (c) => c.payload.monitoredObjectId.type === T.BV);
  await client.subscribeCov(server, { type: T.BV, instance: 1 }, 9, false, true, 60);
  await confirmed;

  assert.equal(await covSubscriptions(), 3);

  await assert.rejects(client.subscribeCov(server, { type: T.DTV, instance: 1 }, 10, false, false, 60), ERR(1, 45));
  await client.subscribeCov(server, { type: T.DTV, instance: 1 }, 10, true, false, 0);
  await assert.rejects(client.subscribeCov(server, { type: T.AV, instance: 77 }, 10, false, false, 60), ERR(1, 31));
  for (const [objectId, pid] of [[av, 7], [ai, 8], [{ type: T.BV, instance: 1 }, 9]]) {
    await client.subscribeCov(server, objectId, pid, true, false, 0);
  }
  client.removeListener('covNotify', ack);
  assert.equal(await covSubscriptions(), 0);
  await write(ai, P.OUT_OF_SERVICE, [{ type: 1, value: false }]);
});

test('a short COV lifetime runs out', async () => {
  await client.subscribeCov(server, { type: T.MSV, instance: 1 }, 11, false, false, 2);
  assert.equal(await covSubscriptions(), 1);
  const deadline = Date.now() + 30000;
  while ((await covSubscriptions()) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(await covSubscriptions(), 0);
});

test('ReadRange of the address binding', async () => {
  const oid = oidBytes(T.DEVICE, instance);
  const reply = await rawConfirmed(Buffer.from([0x00, 0x05, 0x31, 0x1A, 0x0C, ...oid, 0x19, 0x1E]));
  assert.equal(reply[0], 0x30, `ComplexACK, got ${reply.toString('hex')}`);
  assert.equal(reply[2], 0x1A);
  const notList = await rawConfirmed(Buffer.from([0x00, 0x05, 0x32, 0x1A, 0x0C, ...oid, 0x19, 0x4D, 0x29, 0x01]));
  assert.equal(notList.toString('hex'), '50321a91059116'); // services / property-is-not-a-list
});

test('DeviceCommunicationControl needs the password setting and silences the device', async () => {
  await assert.rejects(client.deviceCommunicationControl(server, 0, 1, { password: 'wrong' }), ERR(4, 26));
  await client.deviceCommunicationControl(server, 0, 2, { password: process.env.PASSWORD });
  // Initiation disabled: Who-Is still gets I-Am, Who-Has no I-Have.
  const iam = nextEvent('iAm', (c) => c.payload.deviceId === instance);
  client.whoIs();
  await iam;
  const silent = nextEvent('iHave', () => true, 1000);
  await whoHas('store setpoint');
  await assert.rejects(silent, /no iHave/);
  await client.deviceCommunicationControl(server, 0, 1, { password: process.env.PASSWORD });
  await assert.rejects(read(device, P.OBJECT_NAME), /ERR_TIMEOUT|timeout/i);
  await client.deviceCommunicationControl(server, 0, 0, { password: process.env.PASSWORD });
  assert.equal((await read(device, P.OBJECT_NAME))[0].value, 'vbg-test');
});

test('unsupported services are rejected', async () => {
  await assert.rejects(client.reinitializeDevice(server, 0, {}), /BacnetAbort - Reason:9|BacnetReject/);
});
