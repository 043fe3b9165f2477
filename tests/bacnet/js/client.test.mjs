// A real BACnet/IP client (@bacnet-js/client) against the demo server, each in
// its own network namespace on one link, so broadcasts really cross.
//
// Environment: SERVER (server address), BROADCAST (link broadcast address),
// INSTANCE (server device instance), COMMANDS (FIFO to the server's stdin),
// PASSWORD (the server's DeviceCommunicationControl password).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { server, instance, client, T, P, nextEvent, norm } from './bacnet-helpers.mjs';

const objects = [
  { type: T.DEVICE, instance }, { type: T.AI, instance: 1 }, { type: T.AV, instance: 1 },
  { type: T.BI, instance: 1 }, { type: T.BV, instance: 1 }, { type: T.MSV, instance: 1 },
  { type: T.DTV, instance: 1 },
];

const present = async (type, inst) =>
  (await client.readProperty(server, { type, instance: inst }, P.PRESENT_VALUE)).values;

test('Who-Is is answered with a broadcast I-Am', async () => {
  const iam = nextEvent('iAm', (c) => c.payload.deviceId === instance);
  client.whoIs();
  const { payload, header } = await iam;
  assert.equal(header.sender.address, server.address);
  assert.equal(payload.maxApdu, 1476);
  assert.equal(payload.segmentation, 3);

  const silent = nextEvent('iAm', (c) => c.payload.deviceId === instance, 1000);
  client.whoIs({ lowLimit: instance + 1, highLimit: instance + 10 });
  await assert.rejects(silent, /no iAm/);
});

test('every property reads the same with ReadProperty and ReadPropertyMultiple ALL', async () => {
  for (const objectId of objects) {
    const rpm = await client.readPropertyMultiple(server, [{ objectId, properties: [{ id: P.ALL }] }]);
    const props = rpm.values[0].values;
    assert.ok(props.length >= 5, `properties of ${JSON.stringify(objectId)}`);
    for (const prop of props) {
      if (prop.id === P.DEVICE_ADDRESS_BINDING) continue; // changes as devices are heard
      assert.ok(!prop.value.some((v) => v.value && v.value.errorClass !== undefined),
        `error for property ${prop.id} of ${JSON.stringify(objectId)}: ${JSON.stringify(prop.value)}`);
      const rp = await client.readProperty(server, objectId, prop.id);
      if (prop.id === 57 || prop.id === 56) continue; // local time moves on
      if (objectId.type === T.DTV && prop.id === P.PRESENT_VALUE) {
        // The client joins the date and the time into one value in ReadPropertyMultiple only.
        assert.equal(prop.value[0].value.toISOString(), '2024-02-29T10:30:00.000Z');
        assert.deepEqual(rp.values.map((v) => v.type), [10, 11]);
        continue;
      }
      assert.equal(norm(rp.values), norm(prop.value), `property ${prop.id} of ${JSON.stringify(objectId)}`);
    }
    const list = await client.readProperty(server, objectId, P.PROPERTY_LIST);
    assert.ok(list.values.length >= props.length - 3);
  }
});

test('values come from the command line', async () => {
  assert.equal((await present(T.AI, 1))[0].value.toFixed(2), '21.50');
  assert.equal((await present(T.AV, 1))[0].value, 40);
  assert.equal((await present(T.BI, 1))[0].value, 1);
  assert.equal((await present(T.MSV, 1))[0].value, 2);
  const dt = await present(T.DTV, 1);
  assert.equal(dt.length, 2);
  assert.equal(dt[0].value.getFullYear(), 2024);
  const list = await client.readProperty(server, { type: T.DEVICE, instance }, P.OBJECT_LIST);
  assert.equal(list.values.length, 7);
  const count = await client.readProperty(server, { type: T.DEVICE, instance }, P.OBJECT_LIST, { arrayIndex: 0 });
  assert.equal(count.values[0].value, 7);
  const name = await client.readProperty(server, { type: T.DEVICE, instance }, P.OBJECT_NAME);
  assert.equal(name.values[0].value, 'js-test-device');
});

test('writes go into the priority array', async () => {
  const av = { type: T.AV, instance: 1 };
  await client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 4, value: 55.5 }], { priority: 8 });
  assert.equal((await present(T.AV, 1))[0].value, 55.5);
  await client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 4, value: 12 }], { priority: 3 });
  assert.equal((await present(T.AV, 1))[0].value, 12);
  const slot8 = await client.readProperty(server, av, P.PRIORITY_ARRAY, { arrayIndex: 8 });
  assert.equal(slot8.values[0].value, 55.5);
  await client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 0, value: null }], { priority: 3 });
  await client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 0, value: null }], { priority: 8 });
  assert.equal((await present(T.AV, 1))[0].value, 40);

  await assert.rejects(
    client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 4, value: 1 }], { priority: 6 }),
    /Class:2 - Code:40/); // write-access-denied
  await assert.rejects(
    client.writeProperty(server, { type: T.AI, instance: 1 }, P.PRESENT_VALUE, [{ type: 4, value: 1 }], { priority: 16 }),
    /Class:2 - Code:40/);
  await assert.rejects(
    client.writeProperty(server, { type: T.MSV, instance: 1 }, P.PRESENT_VALUE, [{ type: 2, value: 4 }], { priority: 16 }),
    /Class:2 - Code:37/); // value-out-of-range
  await assert.rejects(client.readProperty(server, { type: T.AI, instance: 99 }, P.PRESENT_VALUE),
    /Class:1 - Code:31/); // unknown-object
});

test('COV subscriptions notify changes', async () => {
  const av = { type: T.AV, instance: 1 };
  let first = nextEvent('covNotifyUnconfirmed', (c) => c.payload.monitoredObjectId.type === T.AV);
  await client.subscribeCov(server, av, 7, false, false, 120);
  let note = await first;
  assert.deepEqual(note.payload.initiatingDeviceId, { type: T.DEVICE, instance });
  assert.equal(note.payload.subscriberProcessId, 7);
  const pv = note.payload.values.find((v) => v.property.id === P.PRESENT_VALUE);
  assert.equal(pv.value[0].value, 40);

  const change = nextEvent('covNotifyUnconfirmed', (c) =>
    c.payload.values.some((v) => v.property.id === P.PRESENT_VALUE && v.value[0].value === 42));
  await client.writeProperty(server, av, P.PRESENT_VALUE, [{ type: 4, value: 42 }], { priority: 10 });
  await change;

  // A bus-like change of the input, made through the server's command pipe.
  const ai = nextEvent('covNotifyUnconfirmed', (c) => c.payload.monitoredObjectId.type === T.AI &&
    c.payload.values.some((v) => v.property.id === P.PRESENT_VALUE && Math.abs(v.value[0].value - 30.25) < 1e-3));
  await client.subscribeCov(server, { type: T.AI, instance: 1 }, 8, false, false, 0);
  fs.writeFileSync(process.env.COMMANDS, 'ai 30.25\n');
  await ai;

  // Confirmed notifications are acknowledged by the client.
  client.on('covNotify', (c) => client.simpleAckResponse(c.header.sender, c.service, c.invokeId));
  const confirmed = nextEvent('covNotify', (c) => c.payload.monitoredObjectId.type === T.BV);
  await client.subscribeCov(server, { type: T.BV, instance: 1 }, 9, false, true, 60);
  await confirmed;

  await assert.rejects(client.subscribeCov(server, { type: T.DTV, instance: 1 }, 10, false, false, 60),
    /Class:1 - Code:45/); // optional-functionality-not-supported
  await client.subscribeCov(server, { type: T.DTV, instance: 1 }, 10, true, false, 0); // cancellation: ack
  await client.subscribeCov(server, av, 7, true, false, 0);
});

test('unsupported services are rejected', async () => {
  await assert.rejects(client.reinitializeDevice(server, 0, {}), /BacnetAbort - Reason:9/);
  await assert.rejects(
    client.writePropertyMultiple(server, [{ objectId: { type: T.AV, instance: 1 },
      values: [{ property: { id: P.PRESENT_VALUE }, value: [{ type: 4, value: 1 }], priority: 8 }] }]),
    /BacnetAbort - Reason:9/);
  await assert.rejects(client.subscribeProperty(server, { type: T.AV, instance: 1 },
    { id: P.PRESENT_VALUE, index: 0xFFFFFFFF }, 3, false, false), /BacnetAbort - Reason:9/);
});

test('ReadRange of a property that is no list is refused', async () => {
  // This client always asks for Log_Buffer.
  await assert.rejects(client.readRange(server, { type: T.DEVICE, instance }, 1, 10),
    /Class:5 - Code:22/); // services / property-is-not-a-list
});

test('DeviceCommunicationControl needs the password and silences the device', async () => {
  const device = { type: T.DEVICE, instance };
  await assert.rejects(client.deviceCommunicationControl(server, 0, 1, { password: 'wrong' }),
    /Class:4 - Code:26/); // security / password-failure
  await client.deviceCommunicationControl(server, 1, 1, { password: process.env.PASSWORD });
  await assert.rejects(client.readProperty(server, device, P.OBJECT_NAME), /ERR_TIMEOUT|timeout/i);
  await client.deviceCommunicationControl(server, 0, 0, { password: process.env.PASSWORD });
  const name = await client.readProperty(server, device, P.OBJECT_NAME);
  assert.equal(name.values[0].value, 'js-test-device');
});

test('a request too large for the client is aborted, not segmented', async () => {
  await assert.rejects(
    client.readPropertyMultiple(server, objects.map((objectId) => ({ objectId, properties: [{ id: P.ALL }] })),
      { maxApdu: 1 }), // 128 bytes
    /BacnetAbort - Reason:4/);
});
