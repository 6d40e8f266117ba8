// The grid-hint editor of the new-item form, the item detail and each inbox
// card: rows of a picture, a grid and a name, kept in the document itself.

function hintEditor(host) {
  const rows = el('div', { class: 'hint-rows' });
  const add = el('button', { type: 'button', class: 'small', text: '＋ 增加一行' });
  host.replaceChildren(rows, add);
  add.addEventListener('click', () => rows.append(makeRow(null)));

  function drawPicture(row) {
    const btn = row.cwPic;
    if (row.cwBlob) URL.revokeObjectURL(row.cwBlob);
    row.cwBlob = row.cwFile ? URL.createObjectURL(row.cwFile) : '';
    const src = row.cwBlob || row.cwUrl;
    btn.replaceChildren(src ? el('img', { src, alt: '' }) : '+');
  }

  function dropRow(row) {
    if (row.cwBlob) URL.revokeObjectURL(row.cwBlob);
    row.remove();
  }

  function makeRow(h) {
    const row = el('div', { class: 'hint-row' });
    row.cwFile = null;
    row.cwUrl = (h && h.iconUrl) || '';
    row.cwBlob = '';
    const pic = el('button', { type: 'button', class: 'hint-pic', title: '上传对照图' });
    const file = el('input', { type: 'file', accept: PICTURE_ACCEPT, hidden: true });
    const grid = el('input', { type: 'text', class: 'hint-grid', placeholder: '3x2', maxlength: '8' });
    const name = el('input', { type: 'text', class: 'hint-name', placeholder: '物品名', maxlength: '40' });
    const del = el('button', { type: 'button', class: 'small danger', text: '删' });
    grid.value = (h && h.grid) || '';
    name.value = (h && h.name) || '';
    row.cwPic = pic;
    row.cwGrid = grid;
    row.cwName = name;
    pic.addEventListener('click', () => file.click());
    file.addEventListener('change', () => {
      if (file.files && file.files[0]) {
        row.cwFile = file.files[0];
        drawPicture(row);
      }
    });
    del.addEventListener('click', () => {
      dropRow(row);
      if (!rows.firstChild) rows.append(makeRow(null));
    });
    row.append(pic, file, grid, name, del);
    drawPicture(row);
    return row;
  }

  function collectedRows() {
    return Array.from(rows.children).filter((r) => r.cwGrid.value.trim() !== '' || r.cwName.value.trim() !== '');
  }

  return {
    render(hints) {
      for (const r of Array.from(rows.children)) dropRow(r);
      const list = Array.isArray(hints) ? hints : [];
      if (list.length === 0) rows.append(makeRow(null));
      for (const h of list) rows.append(makeRow(h));
    },
    collect() {
      return collectedRows().map((r) => ({ grid: r.cwGrid.value.trim(), name: r.cwName.value.trim() }));
    },
    hasPictures() {
      return collectedRows().some((r) => r.cwFile);
    },
    // Picture k goes with the k-th collected hint, whatever rows were skipped.
    appendPictures(fd) {
      collectedRows().forEach((r, k) => {
        if (r.cwFile) fd.append('hintIcon' + k, r.cwFile);
      });
    },
  };
}
